// The custom controls inside the finder's window: drawing, Enter, read aloud.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QImage>
#include <QtTest/QTest>

#include "finder/s_haupt.h"
#include "tests/finder/FinderTestSupport.h"

namespace {

// Each test gets a window over an empty fake drive table, with an empty settings base and a
// product check that answers false. Spoken text is collected in Spoken instead of being read
// aloud.
class ControlsTest : public testing::Test {
 protected:
  ControlsTest()
      : Drives(std::make_shared<findertest::FakeDrives>()),
        Window({Drives, QString(), [] { return false; }}) {
    SetSpeechOutput([this](const QString& Text) { Spoken << Text; });
  }
  // Resets the speech output so that no later test writes into this fixture's list after it is
  // destroyed.
  ~ControlsTest() override { SetSpeechOutput(nullptr); }

  std::shared_ptr<findertest::FakeDrives> Drives;
  Tanwendung Window;
  QStringList Spoken;
};

TEST_F(ControlsTest, WindowStartsIdleWithItsLayout) {
  EXPECT_EQ(Window.windowTitle(), "suche Tessaro-Daten");
  // Fixed geometry: 565 + 125 + 80 = 770 pixels of columns fit inside the 796-pixel grid.
  EXPECT_EQ(Window.size(), QSize(812, 534));
  EXPECT_EQ(Window.bsuchen->geometry(), QRect(297, 94, 217, 41));
  EXPECT_EQ(Window.sg->geometry(), QRect(8, 235, 796, 201));
  EXPECT_EQ(Window.bwaehlen->geometry(), QRect(297, 459, 217, 49));
  EXPECT_EQ(Window.lgefunden->geometry(), QRect(616, 213, 188, 16));
  EXPECT_EQ(Window.bsuchen->text(), "Tessaro-Daten suchen");
  EXPECT_FALSE(Window.bwaehlen->isEnabled());
  EXPECT_TRUE(Window.lsuche1->isHidden() && Window.lsuche2->isHidden() &&
              Window.lgefunden->isHidden());
  EXPECT_EQ(Window.sg->RowCount(), 2);
  EXPECT_EQ(Window.sg->ColCount(), 3);
  // Cells takes the column first and the row second. Row 0 holds the header captions, and RowCount
  // 2 means one empty data row.
  const QStringList Headers{Window.sg->Cells(0, 0), Window.sg->Cells(1, 0), Window.sg->Cells(2, 0)};
  EXPECT_EQ(Headers, (QStringList{"Datenordner", "letzte Änderung", "Anzahl Fälle"}));
  EXPECT_EQ(Window.sg->columnWidth(0), 565);
  EXPECT_EQ(Window.sg->columnWidth(1), 125);
  EXPECT_EQ(Window.sg->columnWidth(2), 80);
}

TEST_F(ControlsTest, TabGoesFromSearchToGridToSelection) {
  Window.show();
  // The selection button starts disabled, and a disabled button takes no Tab focus, so it is
  // enabled by hand.
  Window.bwaehlen->setEnabled(true);
  Window.bsuchen->setFocus();
  QTest::keyClick(Window.bsuchen, Qt::Key_Tab);
  EXPECT_EQ(Window.focusWidget(), Window.sg);
  QTest::keyClick(Window.sg, Qt::Key_Tab);
  EXPECT_EQ(Window.focusWidget(), Window.bwaehlen);
}

TEST_F(ControlsTest, EnterOnTheSearchButtonMovesToTheGridWithoutSearching) {
  Window.show();
  Window.bsuchen->setFocus();
  QTest::keyClick(Window.bsuchen, Qt::Key_Return);
  EXPECT_EQ(Window.focusWidget(), Window.sg);
  // An empty Listed proves that no folder was listed, so no search started.
  EXPECT_TRUE(Drives->Listed.empty());
  EXPECT_EQ(Window.bsuchen->text(), "Tessaro-Daten suchen");
}

TEST_F(ControlsTest, CtrlMiddleClickReadsCaptionsAndCells) {
  Window.show();
  // Row 1 of Cells is model row 0 in the view. The '&' is expected to be dropped when spoken:
  // "/datenmehr".
  Window.sg->SetCells(0, 1, "/daten&mehr");
  Window.sg->SetCells(2, 1, "12");
  QTest::mouseClick(Window.bsuchen, Qt::MiddleButton, Qt::ControlModifier);
  // Without Ctrl a middle click adds nothing to Spoken, so the list below has only four entries.
  QTest::mouseClick(Window.bsuchen, Qt::MiddleButton);  // without Ctrl: nothing
  QTest::mouseClick(Window.QeLabel2, Qt::MiddleButton, Qt::ControlModifier);
  const auto CellCentre = [&](int Col) {
    return Window.sg->visualRect(Window.sg->model()->index(0, Col)).center();
  };
  QTest::mouseClick(Window.sg->viewport(), Qt::MiddleButton, Qt::ControlModifier, CellCentre(0));
  QTest::mouseClick(Window.sg->viewport(), Qt::MiddleButton, Qt::ControlModifier, CellCentre(2));
  EXPECT_EQ(Spoken, (QStringList{"Tessaro-Daten suchen",
                                 "Wählen Sie einen Datenordner aus:", "/datenmehr", "12"}));
  EXPECT_TRUE(Drives->Listed.empty());  // reading aloud is no click
}

// Columns of the first data row that hold dark (text) pixels.
std::pair<int, int> InkSpan(const QImage& Image, const QRect& Cell) {
  // For each pixel column it scans the cell's rows, leaving out the top and bottom edge lines. The
  // first dark pixel (gray below 100) marks that column as inked and moves on to the next column.
  // It returns -1, -1 when the cell has no ink.
  int First = -1, Last = -1;
  for (int x = Cell.left(); x <= Cell.right(); ++x)
    for (int y = Cell.top() + 1; y < Cell.bottom(); ++y)
      if (qGray(Image.pixel(x, y)) < 100) {
        if (First < 0) First = x;
        Last = x;
        break;
      }
  return {First, Last};
}

TEST_F(ControlsTest, GridAlignsPathsLeftAndTimesAndCountsRight) {
  Window.show();
  Window.sg->SetCells(0, 1, "/daten");
  Window.sg->SetCells(1, 1, "09:07:03");  // shorter than the cell, so the side it sits on shows
  Window.sg->SetCells(2, 1, "11");
  Window.sg->clearSelection();
  const QImage Image = Window.sg->viewport()->grab().toImage();
  // Column 0 must start within 4 pixels of its left edge. The time and count columns must end 2 to
  // 7 pixels before the right edge and start more than 10 pixels in, which shows they are
  // right-aligned.
  for (int Col = 0; Col < 3; ++Col) {
    const QRect Cell = Window.sg->visualRect(Window.sg->model()->index(0, Col));
    const auto [First, Last] = InkSpan(Image, Cell);
    ASSERT_GE(First, 0) << "column " << Col;
    // Ink, not advance, is measured: allow for the glyphs' side bearings.
    if (Col == 0) {
      EXPECT_LE(First - Cell.left(), 4);
    } else {
      EXPECT_GE(Cell.right() - Last, 2) << "column " << Col;
      EXPECT_LE(Cell.right() - Last, 7) << "column " << Col;
      EXPECT_GT(First - Cell.left(), 10) << "column " << Col;
    }
  }
}

TEST_F(ControlsTest, SelectedRowIsBlueWithFocusAndGreyWithout) {
  Window.show();
  // The window is made active so that setFocus really gives the grid focus, since the selection
  // colour depends on it.
  QApplication::setActiveWindow(&Window);
  Window.sg->SetCells(0, 1, "/daten");
  Window.sg->SetRow(1);
  const QRect Cell = Window.sg->visualRect(Window.sg->model()->index(0, 2));
  // The pixel is sampled in the empty column 2 so that only the selection colour is read: grey CA
  // C6 C2 while the search button has focus, blue AD C6 E1 once the grid has it.
  const QPoint Blank = Cell.center();  // column 2 is empty: background only
  Window.bsuchen->setFocus();
  EXPECT_EQ(QColor(Window.sg->viewport()->grab().toImage().pixel(Blank)), QColor(0xCA, 0xC6, 0xC2));
  Window.sg->setFocus();
  ASSERT_TRUE(Window.sg->hasFocus());
  EXPECT_EQ(QColor(Window.sg->viewport()->grab().toImage().pixel(Blank)), QColor(0xAD, 0xC6, 0xE1));
}

TEST_F(ControlsTest, HeaderRowIsAsHighAsTheDataRows) {
  Window.show();
  Window.sg->SetRowCount(3);
  // The header and both data rows must all be 20 pixels high.
  EXPECT_EQ(Window.sg->horizontalHeader()->height(), 20);
  EXPECT_EQ(Window.sg->rowHeight(0), 20);
  EXPECT_EQ(Window.sg->rowHeight(1), 20);
  // The first data row starts right below the header.
  EXPECT_EQ(Window.sg->viewport()->mapTo(Window.sg, QPoint(0, 0)).y() - Window.sg->frameWidth(),
            20);
}

}  // namespace
