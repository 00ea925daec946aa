#pragma once
// The texts of the standard dialog buttons (OK, Cancel, Yes, No ...) from the string table,
// so that a language module translates them like every other text; Qt's own texts would
// follow only the system's locale, and only where a Qt translation is installed.
class QDialogButtonBox;
class QMessageBox;

void SetK7ButtonTexts(QMessageBox* box);
void SetK7ButtonTexts(QDialogButtonBox* box);
