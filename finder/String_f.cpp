#include "finder/String_f.h"

QString ZeroPad(int64_t Value, int Width) {
  const bool Negative = Value < 0;
  // Via the unsigned magnitude, so the smallest value has a magnitude too.
  const uint64_t Magnitude = Negative ? 0 - static_cast<uint64_t>(Value) : Value;
  QString Digits = QString::number(Magnitude);
  const int Fill = Width - static_cast<int>(Digits.size()) - (Negative ? 1 : 0);
  if (Fill > 0) Digits.prepend(QString(Fill, QLatin1Char('0')));
  if (Negative) Digits.prepend(QLatin1Char('-'));
  return Digits;
}
