#pragma once
// Date and time texts of the finder.
#include <QDateTime>

#include "platform/Drives.h"

// "DD.MM.YYYY hh:mm:ss" of the value's own date and time fields; milliseconds
// are dropped, not rounded (23:59:59.999 stays 23:59:59 of the same day). The
// value is taken as it stands: no time-zone conversion happens here.
QString DateTimeText(const QDateTime& Value);

// The listing's local time as a date-time value without a zone, so a wall
// time inside a daylight-saving gap is kept exactly as the listing gave it.
// An impossible date gives 30.12.1899 00:00:00.
QDateTime ToDateTime(const plat::LocalDateTime& Value);
