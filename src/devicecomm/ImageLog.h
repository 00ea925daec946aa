#pragma once
// Logging category of the image, cache, archive and live-log code of this folder.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcK7Images)
