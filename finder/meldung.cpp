/*
 * Builds and runs the finder's modal message box. TMsgForm lays out an optional icon, word-wrapped
 * text and a centred row of Yes, No and OK buttons, with every size derived from the font's
 * average character width and height. CreateMessageDialog sets the initial focus and centres the
 * form, and ShowMessageDialog runs it modally and returns the chosen button's result. The form's
 * own key handling copies the message on Ctrl+C, clicks OK on Ctrl+Enter and swallows Escape,
 * while close requests are ignored, so only a button ends the dialog.
 */
#include "finder/meldung.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QScreen>
#include <QStyle>

#include "finder/QeEdit.h"
#include "finder/tools.h"

namespace {

struct ButtonKind {
  const char* Name;
  const char* Caption;
  int Result;
};
// Bit i of Buttons selects entry i, and this order is also the left-to-right order of the buttons.
const ButtonKind kButtonKinds[] = {
    {"Yes", "&Ja", mrYes}, {"No", "&Nein", mrNo}, {"OK", "&OK", mrOk}};

QString TitleOf(int Kind) {
  switch (Kind) {
    case mkWarning:
      return QStringLiteral("Warnung");
    case mkError:
      return QStringLiteral("Fehler");
    case mkInformation:
      return QStringLiteral("Information");
    case mkConfirmation:
      return QStringLiteral("Bestätigung");
    default:
      // Any other kind is titled with the application name and, per HasIcon, shows no icon.
      return QCoreApplication::applicationName();
  }
}

bool HasIcon(int Kind) { return Kind >= mkWarning && Kind <= mkConfirmation; }

QIcon IconOf(int Kind, const QStyle* Style) {
  switch (Kind) {
    case mkWarning:
      return Style->standardIcon(QStyle::SP_MessageBoxWarning);
    case mkError:
      return Style->standardIcon(QStyle::SP_MessageBoxCritical);
    case mkInformation:
      return Style->standardIcon(QStyle::SP_MessageBoxInformation);
    default:
      // This also covers confirmation, the last kind that HasIcon accepts.
      return Style->standardIcon(QStyle::SP_MessageBoxQuestion);
  }
}

int MulDiv(int Number, int Numerator, int Denominator) {
  // The product is rounded to the nearest whole number, e.g. MulDiv(8, 7, 4) = (56 + 2) / 4 = 14.
  return (Number * Numerator + Denominator / 2) / Denominator;
}

// Messages break lines with a lone CR; the label needs LF.
QString DisplayText(const QString& Text) {
  QString S = Text;
  S.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  // CRLF pairs are replaced first, so a CRLF becomes one line break rather than two.
  S.replace(u'\r', u'\n');
  return S;
}

QWidget* MainWindow() {
  for (QWidget* W : QApplication::topLevelWidgets())
    if (W->isVisible() && !qobject_cast<QDialog*>(W)) return W;
  return nullptr;
}

}  // namespace

TMsgForm::TMsgForm(const QString& Text, int Kind, uint32_t Buttons, QWidget* Owner)
    : QDialog(Owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::MSWindowsFixedSizeDialogHint),
      FText(Text) {
  setFont(CommonProportionalFont());
  setWindowTitle(TitleOf(Kind));

  const QFontMetrics Metrics(font());
  // a is the average letter width, truncated to whole pixels.
  const int a = Metrics.horizontalAdvance(
                    QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                52;
  const int h = Metrics.height();
  // For example, a = 7 and h = 16 give margins of 14 and 16, spacings of 18 and 20, button spacing
  // 7 and button height 28.
  const int HorzMargin = MulDiv(8, a, 4), VertMargin = h;
  const int HorzSpacing = MulDiv(10, a, 4), VertSpacing = MulDiv(10, h, 8);
  const int ButtonSpacing = MulDiv(4, a, 4), ButtonHeight = MulDiv(14, h, 8);

  const QScreen* Screen = QGuiApplication::primaryScreen();
  // Text wraps at a third of the primary screen's width (1024 when there is no screen), but at no
  // less than 100 pixels.
  const int MaxTextWidth = std::max(100, (Screen ? Screen->geometry().width() : 1024) / 3);
  const QString Shown = DisplayText(Text);
  // The very tall rectangle keeps the height from limiting the measurement, so only the width
  // forces wrapping.
  const QRect TextRect = Metrics.boundingRect(QRect(0, 0, MaxTextWidth, 1 << 20),
                                              Qt::TextWordWrap | Qt::AlignLeft, Shown);
  int IconTextWidth = TextRect.width() + 1, IconTextHeight = TextRect.height();
  if (HasIcon(Kind)) {
    IconTextWidth += 32 + HorzSpacing;
    IconTextHeight = std::max(IconTextHeight, 32);
  }

  // Buttons are at least 50 quarter-widths wide and are widened to fit the widest shown caption
  // plus 8 pixels; all shown buttons share this width.
  int ButtonWidth = MulDiv(50, a, 4);
  for (int i = 0; i < 3; ++i) {
    if (!(Buttons & (1u << i))) continue;
    QString Caption = QString::fromUtf8(kButtonKinds[i].Caption);
    Caption.remove(u'&');
    ButtonWidth = std::max(ButtonWidth, Metrics.horizontalAdvance(Caption) + 8);
  }
  int Count = 0;
  for (int i = 0; i < 3; ++i) Count += (Buttons >> i) & 1;
  // For example, two 88-pixel buttons with spacing 7 make a group 183 pixels wide.
  const int GroupWidth = Count * ButtonWidth + std::max(0, Count - 1) * ButtonSpacing;

  const int ClientWidth = std::max(IconTextWidth, GroupWidth) + 2 * HorzMargin;
  const int ClientHeight = IconTextHeight + ButtonHeight + VertSpacing + 2 * VertMargin;
  setFixedSize(ClientWidth, ClientHeight);

  int TextLeft = HorzMargin;
  if (HasIcon(Kind)) {
    Image = new QLabel(this);
    Image->setObjectName(QStringLiteral("Image"));
    Image->setPixmap(IconOf(Kind, style()).pixmap(32, 32));
    Image->setGeometry(HorzMargin, VertMargin, 32, 32);
    TextLeft += 32 + HorzSpacing;
  }
  Message = new TQeLabel(this);
  Message->setObjectName(QStringLiteral("Message"));
  Message->setWordWrap(true);
  Message->SetAutoSize(false);
  Message->setText(Shown);
  // The dialog's font replaces the one TQeLabel set itself, so the label draws with the metrics
  // the layout was measured with.
  Message->setFont(font());
  Message->setGeometry(TextLeft, VertMargin, TextRect.width() + 1, TextRect.height());
  // Filters on the label and on every button send keys through HandleKey first, whichever child
  // has the focus.
  Message->installEventFilter(this);

  int X = (ClientWidth - GroupWidth) / 2;
  const int Y = IconTextHeight + VertMargin + VertSpacing;
  for (int i = 0; i < 3; ++i) {
    if (!(Buttons & (1u << i))) continue;
    auto* Button = new QPushButton(QString::fromUtf8(kButtonKinds[i].Caption), this);
    Button->setObjectName(QString::fromLatin1(kButtonKinds[i].Name));
    Button->setGeometry(X, Y, ButtonWidth, ButtonHeight);
    Button->setAutoDefault(true);
    const int Result = kButtonKinds[i].Result;
    // done ends exec with this button's result.
    connect(Button, &QPushButton::clicked, this, [this, Result] { done(Result); });
    Button->installEventFilter(this);
    FButtons.push_back(Button);
    FResults.push_back(Result);
    X += ButtonWidth + ButtonSpacing;
  }
  // OK is made the default when present, otherwise Yes, and No is never made the default.
  if (QPushButton* Default = ButtonOf(mrOk) ? ButtonOf(mrOk) : ButtonOf(mrYes))
    Default->setDefault(true);
}

QPushButton* TMsgForm::ButtonOf(int Result) const {
  for (size_t i = 0; i < FButtons.size(); ++i)
    if (FResults[i] == Result) return FButtons[i];
  return nullptr;
}

QString TMsgForm::ClipboardText() const {
  const QString Title = windowTitle();
  const QString Crlf = QStringLiteral("\r\n");
  QString Captions;
  for (const QPushButton* Button : FButtons)
    Captions += u'[' + Button->text() + QStringLiteral("]   ");
  Captions.remove(u'&');
  // This gives the title, a row of '=' as long as the title, the original text with its own line
  // breaks, and the captions in brackets with '&' removed.
  return Title + Crlf + QString(Title.size(), u'=') + Crlf + Crlf + FText + Crlf + Crlf + Captions;
}

bool TMsgForm::HandleKey(QKeyEvent* Event) {
  const Qt::KeyboardModifiers Mods = Event->modifiers() & ~Qt::KeypadModifier;
  if (Mods == Qt::ControlModifier && Event->key() == Qt::Key_C) {
    // The beep confirms that the copy was made.
    QApplication::beep();
    QGuiApplication::clipboard()->setText(ClipboardText());
    return true;
  }
  if (Mods == Qt::ControlModifier &&
      (Event->key() == Qt::Key_Return || Event->key() == Qt::Key_Enter)) {
    // Ctrl+Enter is consumed even when there is no OK button to click.
    if (QPushButton* Ok = ButtonOf(mrOk)) Ok->click();
    return true;
  }
  // No cancel button: Escape must not end the dialog.
  return Event->key() == Qt::Key_Escape && Mods == Qt::NoModifier;
}

bool TMsgForm::eventFilter(QObject* Watched, QEvent* Event) {
  // Keys that HandleKey consumed stop here; all others take the normal dialog path.
  if (Event->type() == QEvent::KeyPress && HandleKey(static_cast<QKeyEvent*>(Event))) return true;
  return QDialog::eventFilter(Watched, Event);
}

void TMsgForm::keyPressEvent(QKeyEvent* Event) {
  if (HandleKey(Event)) return;
  QDialog::keyPressEvent(Event);
}

// Ignoring every close request means the title bar or the system cannot end the dialog without a
// result.
void TMsgForm::closeEvent(QCloseEvent* Event) { Event->ignore(); }

std::unique_ptr<TMsgForm> CreateMessageDialog(const QString& Text, int Kind, uint32_t Buttons,
                                              QWidget* Owner, int FocusResult) {
  auto Form = std::make_unique<TMsgForm>(Text, Kind, Buttons, Owner);
  // mrNone, or a result without a button, leaves the focus wherever the dialog puts it.
  if (FocusResult != mrNone)
    if (QPushButton* Focus = Form->ButtonOf(FocusResult)) Focus->setFocus(Qt::OtherFocusReason);
  // The form is centred over the owner's window, else over the main window, else over the primary
  // screen's available area.
  if (QWidget* Over = Owner ? Owner->window() : MainWindow()) {
    const QPoint Centre = Over->frameGeometry().center();
    Form->move(Centre.x() - Form->width() / 2, Centre.y() - Form->height() / 2);
  } else if (const QScreen* Screen = QGuiApplication::primaryScreen()) {
    const QPoint Centre = Screen->availableGeometry().center();
    Form->move(Centre.x() - Form->width() / 2, Centre.y() - Form->height() / 2);
  }
  return Form;
}

int ShowMessageDialog(const QString& Text, int Kind, uint32_t Buttons, QWidget* Owner,
                      int FocusResult, int /*HelpContext*/) {
  std::unique_ptr<TMsgForm> Form = CreateMessageDialog(Text, Kind, Buttons, Owner, FocusResult);
  // exec returns the clicked button's result, and the unique_ptr deletes the form when this
  // function returns.
  return Form->exec();
}

void ShowErrorMessage(const QString& Text, QWidget* Owner) {
  ShowMessageDialog(Text, mkError, mbOK, Owner, mrNone, 0);
}

int AskYesNo(const QString& Text, int FocusResult) {
  // Without an owner, the question is centred over the main window.
  return ShowMessageDialog(Text, mkWarning, mbYes | mbNo, nullptr, FocusResult, 0);
}
