#pragma once
// Logging category of the serial driver and the controller protocols.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcK7Com)
