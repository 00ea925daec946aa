/*
 * Defines the devicecomm.serial category once for all code that logs to it.
 */
#include "devicecomm/K7ComLog.h"

Q_LOGGING_CATEGORY(lcK7Com, "devicecomm.serial")
