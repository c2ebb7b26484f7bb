#pragma once
// The application's modal message dialog and the routines that show it.
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

class TQeLabel;

// Dialog kinds: title and icon.
enum TMsgKind : int {
  mkWarning = 0,
  mkError = 1,
  mkInformation = 2,
  mkConfirmation = 3,
  mkCustom = 4
};

// Button sets: bit i selects button i.
constexpr uint32_t mbYes = 1u << 0, mbNo = 1u << 1, mbOK = 1u << 2;

// Results of the buttons (and of the dialog).
constexpr int mrNone = 0, mrOk = 1, mrYes = 6, mrNo = 7;

// A message with an icon, a word-wrapped text and a row of buttons. Ctrl+C
// beeps and copies ClipboardText(); Ctrl+Enter presses the button whose result
// is 1; Escape and the window's close request do nothing: only a button ends it.
class TMsgForm : public QDialog {
  Q_OBJECT

 public:
  TMsgForm(const QString& Text, int Kind, uint32_t Buttons, QWidget* Owner);

  // The title, a line of '=' as long as the title, the message and the
  // buttons' captions in brackets, each followed by three blanks, without '&'.
  // Lines end in CR LF.
  QString ClipboardText() const;
  // The button with this result, or nullptr.
  QPushButton* ButtonOf(int Result) const;
  const std::vector<QPushButton*>& Buttons() const { return FButtons; }
  const QString& Text() const { return FText; }

  TQeLabel* Message = nullptr;
  QLabel* Image = nullptr;  // nullptr for a kind without an icon

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;

 private:
  bool HandleKey(QKeyEvent* Event);
  QString FText;
  std::vector<QPushButton*> FButtons;
  std::vector<int> FResults;  // of FButtons, index by index
};

// Builds the dialog without showing it: OK is the default button when
// present, else Yes; the button whose result is FocusResult gets the focus
// (0: none chosen). Centred over Owner, or over the application's main window.
std::unique_ptr<TMsgForm> CreateMessageDialog(const QString& Text, int Kind, uint32_t Buttons,
                                              QWidget* Owner, int FocusResult);

// Shows the dialog modally; returns the pressed button's result. HelpContext
// is accepted for callers that pass one; there is no help.
int ShowMessageDialog(const QString& Text, int Kind, uint32_t Buttons, QWidget* Owner,
                      int FocusResult, int HelpContext);

// "Fehler" with the error icon and one "&OK" button.
void ShowErrorMessage(const QString& Text, QWidget* Owner);

// "Warnung" with the exclamation icon and "&Ja" (6) / "&Nein" (7); Ja is the default.
int AskYesNo(const QString& Text, int FocusResult);
