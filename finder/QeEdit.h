#pragma once
// The application's label, button and grid: the common font, a read-aloud
// gesture (Ctrl + middle mouse button), and for button and grid their own
// keyboard and drawing rules.
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTableWidget>
#include <functional>

// Speaks Text (every '&' removed) asynchronously, cutting off what is still
// being spoken. Does nothing when the machine has no speech engine. The speech
// engine is created on first use and kept for the run. UI thread only.
void SpeakText(const QString& Text);

// Replaces the speech engine by Output (nullptr: the machine's engine again).
// For tests and tools that want to see what would be read aloud.
void SetSpeechOutput(std::function<void(const QString&)> Output);

// Application-wide: Enter on a button moves to the next control instead of
// pressing the button. Starts on. UI thread only.
bool EnterMovesFocus();
void SetEnterMovesFocus(bool On);

enum TLabelType { lt_free, lt_prefix, lt_suffix, lt_title, lt_descript };

// A label in the common font. Plain text only: a caption is never read as markup.
class TQeLabel : public QLabel {
 public:
  explicit TQeLabel(QWidget* Parent = nullptr);

  int FontSizing = 0;  // added to the common font size
  int LeftAdjust = 0;  // horizontal shift applied after the font is set
  TLabelType LabelType = lt_free;
  QPointer<QWidget> HauptFeld;
  int TabCtrlBtnNo = 0;
  int FLeftDesignTime = 0, FWidthDesignTime = 0;

  // Places the label as the window description does and remembers the
  // design-time left and width.
  void SetBounds(int Left, int Top, int Width, int Height);
  // An auto-sized label without word wrap fits its size to its caption.
  void SetAutoSize(bool On);
  bool AutoSize() const { return FAutoSize; }
  void SetCaption(const QString& Caption);
  QString Caption() const { return text(); }
  // Takes the common font (fixed pitch when the label's font has it) and re-measures.
  void font_laden();

 protected:
  void mousePressEvent(QMouseEvent* Event) override;

 private:
  void FitToText();
  bool FAutoSize = true;
};

// A push button in the common font. Enter moves the focus on (when
// EnterMovesFocus), and after a click the focus moves to the next control or
// back to the control remembered when the mouse came over the button.
class TqeBitBtn : public QPushButton {
 public:
  explicit TqeBitBtn(QWidget* Parent = nullptr);

  std::function<void()> OnClick;
  std::function<void()> OnExit;
  std::function<void(QChar& Key)> OnKeyPress;
  bool fehler_aufgetreten = false;  // set by OnClick when its action failed
  bool CheckInExit = true;
  bool RestoreFocus = false;
  int TabCtrlBtnNo = 0;

  QPointer<QWidget> FLastControl, FMerk_LastControl;
  int FSelStart = 0, FSelLength = 0, FMerk_SelStart = 0, FMerk_SelLength = 0;

  // A wrapped caption breaks between words to fit the button's width.
  void SetWordWrap(bool On);
  bool WordWrap() const { return FWordWrap; }
  void font_laden();

 protected:
  void keyPressEvent(QKeyEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void enterEvent(QEnterEvent* Event) override;
  void leaveEvent(QEvent* Event) override;
  void focusOutEvent(QFocusEvent* Event) override;
  void paintEvent(QPaintEvent* Event) override;

 private:
  void HandleClick();
  bool FWordWrap = false;
};

// A grid of text cells. Row 0 is the fixed header row (shown as the column
// header); data rows are 1..RowCount()-1. Data cells are drawn by the grid
// itself: aligned by ColJustify, selected cells in light blue while the grid
// has the focus and in grey otherwise.
class TqeStringGrid : public QTableWidget {
 public:
  explicit TqeStringGrid(QWidget* Parent = nullptr);

  QStringList ColJustify;  // per column: first character R right, C or M centred, else left
  bool has_207formatted_cells = false;

  int RowCount() const { return rowCount() + 1; }
  void SetRowCount(int Rows);  // at least 2: the header and one data row
  int ColCount() const { return columnCount(); }
  void SetColCount(int Cols);
  QString Cells(int Col, int Row) const;
  void SetCells(int Col, int Row, const QString& Text);
  // A value kept with a cell beside its text; invalid when none. Setting the
  // text keeps it, setting the row count below its row drops it.
  QVariant Objects(int Col, int Row) const;
  void SetObjects(int Col, int Row, const QVariant& Value);
  // The current row (1.. ), which always exists.
  int Row() const;
  void SetRow(int Row);
  void SetDefaultRowHeight(int Height);
  // Each column as wide as its widest text plus 8 pixels; with UseMinimum the
  // current width is the least and columns of width 0 stay hidden; with Zero
  // (and not UseMinimum) a column without any text gets width 0.
  void optimize_cell_widths(bool UseMinimum, bool Zero);
  void font_laden();

 protected:
  void mousePressEvent(QMouseEvent* Event) override;
  void focusInEvent(QFocusEvent* Event) override;
  void focusOutEvent(QFocusEvent* Event) override;
};
