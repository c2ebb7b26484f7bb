/*
 * Formats date-time values as the finder's "DD.MM.YYYY hh:mm:ss" text and turns the platform's
 * local listing fields into zone-less date-time values, with a fixed fallback for impossible dates
 * or times.
 */
#include "finder/Datum_f.h"

#include "finder/String_f.h"

QString DateTimeText(const QDateTime& Value) {
  const QDate D = Value.date();
  const QTime T = Value.time();
  // Every field is zero-filled through ZeroPad, e.g. 5 March 2024 at 9:07:03 gives "05.03.2024
  // 09:07:03".
  return ZeroPad(D.day(), 2) + u'.' + ZeroPad(D.month(), 2) + u'.' + ZeroPad(D.year(), 4) + u' ' +
         ZeroPad(T.hour(), 2) + u':' + ZeroPad(T.minute(), 2) + u':' + ZeroPad(T.second(), 2);
}

QDateTime ToDateTime(const plat::LocalDateTime& Value) {
  const QDate D(Value.Year, Value.Month, Value.Day);
  const QTime T(Value.Hour, Value.Minute, Value.Second);
  // UTC here only means "no zone": the fields are local wall time already.
  if (!D.isValid() || !T.isValid()) return QDateTime(QDate(1899, 12, 30), QTime(0, 0), Qt::UTC);
  return QDateTime(D, T, Qt::UTC);
}
