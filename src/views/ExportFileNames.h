#pragma once
// File names and start folders of the save and open dialogs. A file is named by the type the
// user chose in the dialog: its extension follows the selected filter, so that a CSV export
// never lands in "name.k7b". Dialogs open in the folder used last or, the first time, in the
// user's documents folder (never the program's own folder, which is read-only once installed).
#include <QString>
#include <QStringList>

class QFileDialog;

// The patterns of a Qt name filter: "HTML Files (*.htm)" -> {"*.htm"}; "Bin (*.k7b;x.bin)"
// -> {"*.k7b", "x.bin"}.
QStringList FilterPatterns(const QString& filter);
// The extension of a filter's first pattern that has one ("*.htm" -> "htm"); empty for "*.*".
QString FilterExtension(const QString& filter);
// `path` named for filter `index` (1-based) of `filters`: a name the filter accepts stays as
// it is; an extension that belongs to another filter of the list is replaced by this filter's;
// any other name gets this filter's extension appended.
QString PathForFilter(const QString& path, const QStringList& filters, int index);
// The dialog's default suffix follows its selected filter, now and whenever the user picks
// another one.
void FollowFilterExtension(QFileDialog& dialog);
// The folder a dialog starts in: `remembered` when it is an existing folder, else the user's
// documents folder when it exists, else the home folder.
QString DialogStartFolder(const QString& remembered);
