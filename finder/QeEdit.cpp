/*
 * Supplies the finder's label, button and grid, plus a speech path that all three use for the Ctrl
 * + middle-button gesture. Speech goes to an installed override when one is set, and otherwise to
 * one lazily created engine; both are process-wide state, as is the Enter flag. TQeLabel keeps
 * design-time bounds so font_laden can re-font it and put it back in place. TqeBitBtn records the
 * focused control when the pointer enters, and after OnClick it restores that control or moves
 * focus on. TqeStringGrid exposes 1-based rows in which row 0 is the horizontal header item, and
 * it paints cells through its own delegate.
 */
#include "finder/QeEdit.h"

#include <QApplication>
#include <QDialog>
#include <QFontInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStyledItemDelegate>
#include <QStylePainter>
#include <QTextToSpeech>

#include "finder/tools.h"

namespace {

// Both live for the whole run and are touched on the UI thread only.
std::function<void(const QString&)>& SpeechOverride() {
  // A function-local static exists from the first call on, whatever the order of initialisation;
  // while it is empty, speech goes to the engine.
  static std::function<void(const QString&)> Output;
  return Output;
}
bool GEnterMovesFocus = true;

QTextToSpeech* SpeechEngine() {
  // QPointer turns into null if the engine, which qApp owns, is deleted, so callers then see no
  // engine rather than a dangling one.
  static QPointer<QTextToSpeech> Engine;
  static bool Tried = false;
  // Creation is tried only once; when the machine lists no engines, the pointer stays null and
  // every later call returns it without probing again.
  if (!Tried) {
    Tried = true;
    if (!QTextToSpeech::availableEngines().isEmpty()) Engine = new QTextToSpeech(qApp);
  }
  return Engine;
}

bool IsReadAloudGesture(const QMouseEvent* Event) {
  return Event->button() == Qt::MiddleButton && (Event->modifiers() & Qt::ControlModifier);
}

}  // namespace

void SpeakText(const QString& Text) {
  QString Plain = Text;
  // Removes mnemonic markers, so a caption such as "&Ja" is spoken as "Ja".
  Plain.remove(u'&');
  // When an override is installed it takes the text, and the engine is not created at all.
  if (SpeechOverride()) {
    SpeechOverride()(Plain);
    return;
  }
  QTextToSpeech* Engine = SpeechEngine();
  if (!Engine || Engine->state() == QTextToSpeech::Error) return;
  // Stopping first makes a new request cut off whatever is still being spoken instead of being
  // queued behind it.
  Engine->stop();
  Engine->say(Plain);
}

void SetSpeechOutput(std::function<void(const QString&)> Output) {
  SpeechOverride() = std::move(Output);
}

bool EnterMovesFocus() { return GEnterMovesFocus; }
void SetEnterMovesFocus(bool On) { GEnterMovesFocus = On; }

// ---------------------------------------------------------------- TQeLabel

TQeLabel::TQeLabel(QWidget* Parent) : QLabel(Parent) {
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setFont(CommonProportionalFont(FontSizing));
}

void TQeLabel::SetBounds(int Left, int Top, int Width, int Height) {
  setGeometry(Left, Top, Width, Height);
  // Both values are stored minus LeftAdjust, and font_laden adds LeftAdjust back. For example,
  // Left 100 with LeftAdjust 10 stores 90, and font_laden later moves the label to 10 + 90 = 100.
  FLeftDesignTime = Left - LeftAdjust;
  FWidthDesignTime = Width - LeftAdjust;
}

void TQeLabel::SetAutoSize(bool On) {
  FAutoSize = On;
  FitToText();
}

void TQeLabel::SetCaption(const QString& Caption) {
  setText(Caption);
  FitToText();
}

void TQeLabel::FitToText() {
  // A word-wrapped label keeps its given size, because its height depends on the width it was
  // given.
  if (FAutoSize && !wordWrap()) resize(sizeHint());
}

void TQeLabel::font_laden() {
  // The pitch is read from the current font before it is replaced, so a fixed-pitch label stays
  // fixed-pitch.
  const bool Fixed = QFontInfo(font()).fixedPitch();
  // The old geometry is saved so that a label that is not auto-sized can be put back exactly where
  // it was.
  const QRect Before = geometry();
  setFont(Fixed ? CommonFixedFont(FontSizing) : CommonProportionalFont(FontSizing));
  // Re-measure the caption; a label that is not auto-sized keeps its place.
  if (!wordWrap()) {
    if (FAutoSize)
      FitToText();
    else
      setGeometry(Before);
  }
  // A right-aligned label keeps its left edge and takes its design-time width plus LeftAdjust; any
  // other label keeps its width and moves to the design-time left plus LeftAdjust.
  if (LeftAdjust != 0) {
    if (alignment() & Qt::AlignRight)
      resize(LeftAdjust + FWidthDesignTime, height());
    else
      move(LeftAdjust + FLeftDesignTime, y());
  }
}

void TQeLabel::mousePressEvent(QMouseEvent* Event) {
  // The gesture only adds speech; the event still reaches QLabel.
  if (IsReadAloudGesture(Event)) SpeakText(text());
  QLabel::mousePressEvent(Event);
}

// ---------------------------------------------------------------- TqeBitBtn

TqeBitBtn::TqeBitBtn(QWidget* Parent) : QPushButton(Parent) {
  // This is the size until the caller places the button. With autoDefault off, the button does not
  // become the dialog's default when it gets the focus.
  resize(82, 27);
  setAutoDefault(false);
  font_laden();
  connect(this, &QPushButton::clicked, this, [this] { HandleClick(); });
}

void TqeBitBtn::font_laden() { setFont(CommonProportionalFont()); }

void TqeBitBtn::SetWordWrap(bool On) {
  FWordWrap = On;
  update();
}

void TqeBitBtn::HandleClick() {
  // The handler may run a nested event loop that closes or deletes the window.
  QPointer<TqeBitBtn> Self(this);
  // Taking the focus first lets the previously focused control lose it before OnClick runs.
  setFocus(Qt::OtherFocusReason);
  // The flag is cleared so that only a failure reported by this OnClick counts.
  fehler_aufgetreten = false;
  // These are copies made at click time. A nested event loop inside OnClick can fire enterEvent
  // again and overwrite the live fields.
  FMerk_LastControl = FLastControl;
  FMerk_SelStart = FSelStart;
  FMerk_SelLength = FSelLength;
  if (OnClick) OnClick();
  // A null Self means OnClick deleted the button, so no member may be touched after this point.
  if (!Self) return;
  QWidget* Last = FMerk_LastControl;
  // Focus goes back only to a remembered control that can still take it. A line edit also gets
  // back the selection or cursor position it had when the pointer entered.
  if (RestoreFocus && Last && Last->isVisible() && Last->isEnabled()) {
    Last->setFocus(Qt::OtherFocusReason);
    if (auto* Edit = qobject_cast<QLineEdit*>(Last))
      Edit->setSelection(FMerk_SelStart, FMerk_SelLength);
    return;
  }
  auto* Dialog = qobject_cast<QDialog*>(window());
  // After a failure the focus stays on the button, and an enclosing dialog's result is reset to 0.
  if (fehler_aufgetreten) {
    if (Dialog) Dialog->setResult(0);
    return;
  }
  if (Dialog && Dialog->result() == 2) return;  // cancelled: the dialog is closing
  // After a successful click, the focus moves on to the next control in the chain.
  focusNextChild();
}

void TqeBitBtn::keyPressEvent(QKeyEvent* Event) {
  const bool Enter = Event->key() == Qt::Key_Return || Event->key() == Qt::Key_Enter;
  // Only a plain Enter (a keypad Enter counts) is diverted; Enter with Ctrl, Shift or Alt goes to
  // QPushButton.
  if (Enter && EnterMovesFocus() && (Event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    QChar Key(u'\r');
    // OnKeyPress sees Enter as '\r'. Whatever it does to Key here is ignored.
    if (OnKeyPress) OnKeyPress(Key);
    // The key is dropped either way: Enter never presses the button here.
    Event->accept();
    focusNextChild();
    return;
  }
  // OnKeyPress gets the first character of the key text. Setting it to null swallows the key,
  // while any other change leaves the original event going to QPushButton unchanged.
  if (OnKeyPress && !Event->text().isEmpty()) {
    QChar Key = Event->text().front();
    OnKeyPress(Key);
    if (Key.isNull()) {
      Event->accept();
      return;
    }
  }
  QPushButton::keyPressEvent(Event);
}

void TqeBitBtn::mousePressEvent(QMouseEvent* Event) {
  if (IsReadAloudGesture(Event)) SpeakText(text());
  QPushButton::mousePressEvent(Event);
}

void TqeBitBtn::enterEvent(QEnterEvent* Event) {
  // The focus is recorded when the pointer enters, because clicking will move it to the button. A
  // line edit without a selection is recorded as its cursor position with length 0.
  FLastControl = window()->focusWidget();
  FSelStart = FSelLength = 0;
  if (auto* Edit = qobject_cast<QLineEdit*>(FLastControl.data())) {
    FSelStart = Edit->hasSelectedText() ? Edit->selectionStart() : Edit->cursorPosition();
    FSelLength = static_cast<int>(Edit->selectedText().size());
  }
  QPushButton::enterEvent(Event);
}

void TqeBitBtn::leaveEvent(QEvent* Event) {
  // Leaving without a click hands the focus back, but only when the window is active, RestoreFocus
  // is on and CheckInExit is off.
  if (window()->isActiveWindow() && RestoreFocus && !CheckInExit && FLastControl)
    FLastControl->setFocus(Qt::OtherFocusReason);
  QPushButton::leaveEvent(Event);
}

void TqeBitBtn::focusOutEvent(QFocusEvent* Event) {
  QPushButton::focusOutEvent(Event);
  // The base class runs first, so OnExit runs after the button has already lost the focus.
  if (OnExit) OnExit();
}

void TqeBitBtn::paintEvent(QPaintEvent* Event) {
  if (!FWordWrap) {
    QPushButton::paintEvent(Event);
    return;
  }
  // The style draws the frame; the caption is drawn wrapped on top of it.
  QStylePainter Painter(this);
  QStyleOptionButton Option;
  initStyleOption(&Option);
  const QString Caption = Option.text;
  // The caption is removed from the option so that the style draws the frame and background
  // without text.
  Option.text.clear();
  Painter.drawControl(QStyle::CE_PushButton, Option);
  const QRect Room =
      style()->subElementRect(QStyle::SE_PushButtonContents, &Option, this).adjusted(2, 0, -2, 0);
  // TextShowMnemonic hides '&' and underlines the letter that follows it, as an unwrapped caption
  // would show it.
  Painter.drawItemText(Room, Qt::AlignCenter | Qt::TextWordWrap | Qt::TextShowMnemonic, palette(),
                       isEnabled(), Caption, QPalette::ButtonText);
}

// ------------------------------------------------------------ TqeStringGrid

namespace {

// Selection backgrounds: the first is used while the grid has the focus, and the other two while
// it does not, chosen by has_207formatted_cells.
const QColor kSelectedFocused(0xAD, 0xC6, 0xE1);
const QColor kSelectedUnfocused(0xCA, 0xC6, 0xC2);
const QColor kSelectedUnfocusedFormatted(0xB1, 0xAD, 0xB3);

class TqeCellPainter : public QStyledItemDelegate {
 public:
  explicit TqeCellPainter(TqeStringGrid* Grid) : QStyledItemDelegate(Grid), FGrid(Grid) {}

  void paint(QPainter* Painter, const QStyleOptionViewItem& Option,
             const QModelIndex& Index) const override {
    const QRect Cell = Option.rect;
    // Saving and restoring keeps this cell's clip, pen and font from leaking into the next cell
    // painted.
    Painter->save();
    Painter->setClipRect(Cell);
    if (Option.state & QStyle::State_Selected) {
      const QColor Back = FGrid->hasFocus()               ? kSelectedFocused
                          : FGrid->has_207formatted_cells ? kSelectedUnfocusedFormatted
                                                          : kSelectedUnfocused;
      Painter->fillRect(Cell, Back);
      Painter->setPen(Qt::black);
    } else {
      Painter->fillRect(Cell, Option.palette.base());
      Painter->setPen(Option.palette.color(QPalette::Text));
    }
    const QString Text = Index.data(Qt::DisplayRole).toString();
    const QFontMetrics Metrics(FGrid->font());
    // Only the first character of a column's entry counts, in either case; columns with no entry,
    // or an empty one, stay left-aligned.
    QChar Justify = u'L';
    if (Index.column() < FGrid->ColJustify.size() && !FGrid->ColJustify[Index.column()].isEmpty())
      Justify = FGrid->ColJustify[Index.column()].front().toUpper();
    // Only justified text is measured: measuring shapes the whole text.
    int X = Cell.x() + 2;
    // Right alignment leaves a 3-pixel margin. Centring splits the free space, e.g. a 100-pixel
    // cell holding 40-pixel text starts 30 pixels in.
    if (Justify == u'R')
      X = Cell.x() + Cell.width() - 3 - Metrics.horizontalAdvance(Text);
    else if (Justify == u'C' || Justify == u'M')
      X = Cell.x() + (Cell.width() - Metrics.horizontalAdvance(Text)) / 2;
    Painter->setFont(FGrid->font());
    // The baseline sits 2 pixels below the cell top plus the font's ascent.
    Painter->drawText(QPoint(X, Cell.y() + 2 + Metrics.ascent()), Text);
    Painter->restore();
  }

 private:
  TqeStringGrid* FGrid;
};

// The header row. Its height is fixed (SetDefaultRowHeight), yet the view asks
// for its size hint at every layout, and any cell change makes it measure its
// texts again; the fixed height is the whole answer.
class TqeHeaderRow : public QHeaderView {
 public:
  explicit TqeHeaderRow(QWidget* Parent) : QHeaderView(Qt::Horizontal, Parent) {}
  QSize sizeHint() const override {
    // A header whose minimum and maximum height differ has no fixed height, so the normal
    // measurement applies.
    if (minimumHeight() != maximumHeight()) return QHeaderView::sizeHint();
    return QSize(length(), maximumHeight());
  }
};

}  // namespace

TqeStringGrid::TqeStringGrid(QWidget* Parent) : QTableWidget(Parent) {
  // The header is replaced before anything else so that the header settings below apply to the new
  // header row.
  setHorizontalHeader(new TqeHeaderRow(this));
  font_laden();
  setItemDelegate(new TqeCellPainter(this));
  verticalHeader()->hide();
  verticalHeader()->setMinimumSectionSize(1);
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setSectionsClickable(false);
  horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  horizontalHeader()->setMinimumSectionSize(0);
  // Data rows and the header row both become 20 pixels high.
  SetDefaultRowHeight(20);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setTabKeyNavigation(false);
  setWordWrap(false);
  setShowGrid(true);
  // This gives 5 columns and 4 table rows, so RowCount() reports 5: the header plus four data
  // rows.
  SetColCount(5);
  setRowCount(4);
}

void TqeStringGrid::font_laden() { setFont(CommonProportionalFont()); }

void TqeStringGrid::SetDefaultRowHeight(int Height) {
  verticalHeader()->setDefaultSectionSize(Height);
  // The header row is a row like the others: one height for all.
  horizontalHeader()->setFixedHeight(Height);
}

void TqeStringGrid::SetColCount(int Cols) {
  // At least one column is kept. Every column gets a header item, which lets SetCells write row 0
  // without a null check.
  setColumnCount(std::max(1, Cols));
  for (int c = 0; c < columnCount(); ++c)
    if (!horizontalHeaderItem(c)) setHorizontalHeaderItem(c, new QTableWidgetItem());
}

void TqeStringGrid::SetRowCount(int Rows) {
  // Rows counts the header row; SetRowCount(10) makes 9 table rows, and any value below 2 leaves
  // one data row.
  setRowCount(std::max(2, Rows) - 1);
  // Like any grid row, the current one is always there and drawn selected.
  // Removing rows moves the current cell up without selecting it there.
  const int Current = std::max(0, currentRow());
  // When there is no current row, or the current row is not selected, that row (or the first one)
  // is selected as a whole; Current + 1 converts it to grid numbering.
  if (currentRow() < 0 || !selectionModel()->isRowSelected(Current, QModelIndex()))
    SetRow(Current + 1);
}

QString TqeStringGrid::Cells(int Col, int Row) const {
  if (Col < 0 || Col >= columnCount()) return {};
  // Row 0 reads the header item, and row r reads table row r - 1. A row past the end, or a
  // negative row, finds no item and gives an empty text.
  const QTableWidgetItem* Item = Row == 0 ? horizontalHeaderItem(Col) : item(Row - 1, Col);
  return Item ? Item->text() : QString();
}

void TqeStringGrid::SetCells(int Col, int Row, const QString& Text) {
  // The header item needs no creation, because SetColCount made one for each column.
  if (Col < 0 || Col >= columnCount() || Row < 0 || Row >= RowCount()) return;
  if (Row == 0) {
    horizontalHeaderItem(Col)->setText(Text);
    return;
  }
  if (QTableWidgetItem* Item = item(Row - 1, Col)) {
    Item->setText(Text);
    return;
  }
  auto* Item = new QTableWidgetItem(Text);
  // New cells can be selected but not edited, matching the grid's NoEditTriggers.
  Item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  setItem(Row - 1, Col, Item);
}

QVariant TqeStringGrid::Objects(int Col, int Row) const {
  // The header row carries no values, so row 0 and below give an invalid QVariant.
  if (Col < 0 || Col >= columnCount() || Row < 1) return {};
  const QTableWidgetItem* Item = item(Row - 1, Col);
  return Item ? Item->data(Qt::UserRole) : QVariant();
}

void TqeStringGrid::SetObjects(int Col, int Row, const QVariant& Value) {
  if (Col < 0 || Col >= columnCount() || Row < 1 || Row >= RowCount()) return;
  // An empty cell item is made first, because the value is stored on the item.
  if (!item(Row - 1, Col)) SetCells(Col, Row, QString());
  item(Row - 1, Col)->setData(Qt::UserRole, Value);
}

// When the view has no current row, row 1 is reported, matching the row SetRowCount selects.
int TqeStringGrid::Row() const { return std::max(0, currentRow()) + 1; }

void TqeStringGrid::SetRow(int Row) {
  // That row alone, whatever keys are held: a set row is no range being extended.
  if (Row >= 1 && Row < RowCount())
    setCurrentCell(Row - 1, std::max(0, currentColumn()),
                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void TqeStringGrid::optimize_cell_widths(bool UseMinimum, bool Zero) {
  const QFontMetrics Metrics(font());
  for (int c = 0; c < columnCount(); ++c) {
    // With UseMinimum, a hidden column (width 0) is left alone.
    if (UseMinimum && columnWidth(c) == 0) continue;
    // Starting from the current width minus the 8-pixel padding keeps the result from shrinking: a
    // 60-pixel column starts at 52 and ends at 60 or more.
    int Widest = UseMinimum ? columnWidth(c) - 8 : 0;
    bool AnyText = false;
    // The loop includes row 0, so header captions count toward the width as well.
    for (int r = 0; r < RowCount(); ++r) {
      const QString Text = Cells(c, r);
      AnyText = AnyText || !Text.isEmpty();
      Widest = std::max(Widest, Metrics.horizontalAdvance(Text));
    }
    // Only Zero without UseMinimum hides empty columns, e.g. an all-empty column gets 0 instead of
    // 8.
    setColumnWidth(c, Zero && !AnyText && !UseMinimum ? 0 : Widest + 8);
  }
}

void TqeStringGrid::mousePressEvent(QMouseEvent* Event) {
  if (IsReadAloudGesture(Event)) {
    // The click position is mapped to a cell, so a click outside any cell speaks nothing.
    const QModelIndex Index = indexAt(Event->position().toPoint());
    if (Index.isValid()) SpeakText(Index.data(Qt::DisplayRole).toString());
  }
  QTableWidget::mousePressEvent(Event);
}

void TqeStringGrid::focusInEvent(QFocusEvent* Event) {
  QTableWidget::focusInEvent(Event);
  viewport()->update();  // the selection colour depends on the focus
}

void TqeStringGrid::focusOutEvent(QFocusEvent* Event) {
  QTableWidget::focusOutEvent(Event);
  viewport()->update();
}
