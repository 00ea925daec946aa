/*
 * Defines the devicecomm.images category once for all code that logs to it.
 */
#include "devicecomm/ImageLog.h"

Q_LOGGING_CATEGORY(lcK7Images, "devicecomm.images")
