#pragma once
// Path, name and label helpers of the finder, and the application's common fonts.
#include <QFont>
#include <QString>
#include <QStringList>
#include <functional>

class QLabel;

// The platform's path separator: '\' on Windows, '/' elsewhere.
QChar PathDelim();

// Path ending in exactly one separator: unchanged when its last character is
// the separator, else with one appended; empty text gives the separator alone.
// Only the last character is looked at.
QString IncludeTrailingSeparator(const QString& Path);

// The user's folder for a shell special-folder id (0x1A: roaming application
// data) with a trailing separator; empty when unknown. Never raises.
QString SpecialFolderPath(int FolderId);

// Name of the logged-on user. When the platform can't tell, shows the error
// message "GetUserName failed!" and returns empty text.
QString CurrentUserName();

// The computer's name, or empty text (no message).
QString LocalComputerName();

// Sets Label's text to Text, or when Text is wider than the label, to Text
// with four dots before its last TailLength + 1 characters, dropping the
// characters before the dots from their end until the whole fits. A text too
// short for that keeps only dots and as much of its end as fits. Always ends.
void ShortenForLabel(QLabel* Label, const QString& Text, int TailLength);

// The text ShortenForLabel shows, with Fits telling whether a text fits the
// label. Fits is asked about as many characters as fit the label, times a
// small factor, however long Text is.
QString ShortenedText(const QString& Text, int TailLength,
                      const std::function<bool(const QString&)>& Fits);

// The common fonts: proportional "Segoe UI" at size 10 and fixed-pitch
// "Consolas" at size 11 (8 and 9 at 120 pixels per inch), plus Sizing. The
// window does not scale with the screen density, so the pixel heights are
// those of 96 pixels per inch at any density (the 120 sizes come to the same);
// the density is read once, on first use (needs the application object).
QFont CommonProportionalFont(int Sizing = 0);
// "Segoe UI" and, where it is missing, families of about its width.
QStringList ProportionalFamilies();
QFont CommonFixedFont(int Sizing = 0);
