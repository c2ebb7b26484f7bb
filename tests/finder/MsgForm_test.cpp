// The message dialog: titles, icons, buttons, results, keys and layout.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QScreen>
#include <QtTest/QTest>

#include "finder/QeEdit.h"
#include "finder/meldung.h"
#include "tests/finder/FinderTestSupport.h"

namespace {

using findertest::DialogAnswerer;

// Each dialog kind sets the title, whether an icon shows, and which button is the default, while
// the button captions always come in the order Ja, Nein, OK, whatever order the flags are given
// in. For example, mkInformation with mbOK | mbYes still gives "&Ja" before "&OK".
TEST(MsgForm, KindsGiveTitleIconButtonsAndDefault) {
  struct Case {
    int Kind;
    uint32_t Buttons;
    const char* Title;
    bool Icon;
    QStringList Captions;
    const char* Default;
  };
  const Case Cases[] = {
      {mkWarning, mbYes | mbNo, "Warnung", true, {"&Ja", "&Nein"}, "Yes"},
      {mkError, mbOK, "Fehler", true, {"&OK"}, "OK"},
      {mkInformation, mbOK | mbYes, "Information", true, {"&Ja", "&OK"}, "OK"},
      {mkConfirmation, mbYes | mbNo | mbOK, "Bestätigung", true, {"&Ja", "&Nein", "&OK"}, "OK"},
      {mkCustom, mbNo, "suche_tessaro_daten", false, {"&Nein"}, ""},
  };
  for (const Case& C : Cases) {
    // mrNone is passed so that no button is picked by the caller. The default seen here therefore
    // comes from the kind and the buttons alone: OK when present, otherwise Yes for a warning, and
    // none for the custom kind.
    auto Form = CreateMessageDialog("Text", C.Kind, C.Buttons, nullptr, mrNone);
    EXPECT_EQ(Form->windowTitle(), QString::fromUtf8(C.Title));
    EXPECT_EQ(Form->Image != nullptr, C.Icon) << C.Title;
    QStringList Captions;
    QString Default;
    for (QPushButton* B : Form->Buttons()) {
      Captions << B->text();
      // Buttons are identified by object name. An empty Default means no button claimed to be the
      // default.
      if (B->isDefault()) Default = B->objectName();
    }
    EXPECT_EQ(Captions, C.Captions) << C.Title;
    EXPECT_EQ(Default, QString::fromLatin1(C.Default)) << C.Title;
  }
}

TEST(MsgForm, ReturnsThePressedButtonsResult) {
  for (int Result : {mrYes, mrNo, mrOk}) {
    // The answerer presses the button whose result is Result, so the value returned is that
    // button's result.
    DialogAnswerer Answers({Result});
    EXPECT_EQ(ShowMessageDialog("Frage?", mkConfirmation, mbYes | mbNo | mbOK, nullptr, mrNone, 0),
              Result);
  }
}

TEST(MsgForm, ErrorMessageAndQuestionShowWhatTheyPromise) {
  // The three answers are used in order by the three dialogs that follow: the error box, then the
  // two questions.
  DialogAnswerer Answers({mrOk, mrNo, mrYes});
  ShowErrorMessage("Kaputt", nullptr);
  // The second argument of AskYesNo picks the focused button (see Focused below). The value
  // returned is still the button the answerer pressed.
  EXPECT_EQ(AskYesNo("Weiter?", mrNo), mrNo);
  EXPECT_EQ(AskYesNo("Weiter?", mrYes), mrYes);
  ASSERT_EQ(Answers.Seen.size(), 3u);
  EXPECT_EQ(Answers.Seen[0].Title, "Fehler");
  EXPECT_EQ(Answers.Seen[0].Captions, QStringList{"&OK"});
  EXPECT_EQ(Answers.Seen[0].Default, "OK");
  EXPECT_EQ(Answers.Seen[1].Title, "Warnung");
  EXPECT_EQ(Answers.Seen[1].Captions, (QStringList{"&Ja", "&Nein"}));
  EXPECT_EQ(Answers.Seen[1].Focused, "No");
  EXPECT_EQ(Answers.Seen[2].Focused, "Yes");
}

TEST(MsgForm, CtrlCCopiesTitleMessageAndButtons) {
  // The key goes to the focused button when there is one, otherwise to the form itself.
  const auto CtrlC = [](TMsgForm* F) {
    QTest::keyClick(F->focusWidget() ? F->focusWidget() : F, Qt::Key_C, Qt::ControlModifier);
  };
  {
    DialogAnswerer Answers({mrOk}, {CtrlC});
    ShowErrorMessage("Zeile 1\r\rZeile 2", nullptr);
    // Expected layout: the title, a row of '=' as long as the title (six for "Fehler"), a blank
    // line, the message with its lone \r kept, a blank line, then each caption without '&' in
    // brackets followed by three spaces.
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              "Fehler\r\n======\r\n\r\nZeile 1\r\rZeile 2\r\n\r\n[OK]   ");
  }
  {
    DialogAnswerer Answers({mrNo}, {CtrlC});
    AskYesNo("Schließen?", mrYes);
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              "Warnung\r\n=======\r\n\r\nSchließen?\r\n\r\n[Ja]   [Nein]   ");
  }
}

TEST(MsgForm, KeysPressButtonsAsPromised) {
  const auto Key = [](Qt::Key K, Qt::KeyboardModifiers M = Qt::NoModifier) {
    return [K, M](TMsgForm* F) { QTest::keyClick(F->focusWidget() ? F->focusWidget() : F, K, M); };
  };
  {  // Ctrl+Enter presses OK even when another button has the focus.
    // There are no answers, so after the action the answerer would press the first button (Ja,
    // mrYes). Getting mrOk shows that the Ctrl+Enter key ended the dialog first.
    DialogAnswerer Answers({}, {Key(Qt::Key_Return, Qt::ControlModifier)});
    EXPECT_EQ(ShowMessageDialog("?", mkConfirmation, mbYes | mbNo | mbOK, nullptr, mrYes, 0), mrOk);
  }
  {  // Enter presses the focused button.
    DialogAnswerer Answers({}, {Key(Qt::Key_Return)});
    EXPECT_EQ(AskYesNo("?", mrNo), mrNo);
  }
  {  // Escape does not end a question without a cancel button.
    bool StillOpen = false;
    // After Escape the dialog must still be visible. The queued answer mrNo then ends it.
    DialogAnswerer Answers({mrNo}, {[&](TMsgForm* F) {
                             QTest::keyClick(F->focusWidget() ? F->focusWidget() : F,
                                             Qt::Key_Escape);
                             StillOpen = F->isVisible();
                           }});
    EXPECT_EQ(AskYesNo("?", mrYes), mrNo);
    EXPECT_TRUE(StillOpen);
  }
}

TEST(MsgForm, LaysOutIconMessageAndCentredButtons) {
  const QString Long = QString("Ein recht langer Satz ohne Ende ").repeated(12);
  auto Form = CreateMessageDialog(Long, mkWarning, mbYes | mbNo | mbOK, nullptr, mrNone);
  // The message label is limited to a third of the primary screen's width, with one pixel of
  // rounding allowed.
  const int Third = QGuiApplication::primaryScreen()->geometry().width() / 3;
  EXPECT_EQ(Form->Message->objectName(), "Message");
  EXPECT_TRUE(Form->Message->wordWrap());
  EXPECT_LE(Form->Message->width(), Third + 1);
  EXPECT_GT(Form->Message->height(), Form->Message->fontMetrics().height());  // wrapped
  EXPECT_EQ(Form->Image->objectName(), "Image");
  EXPECT_EQ(Form->Image->size(), QSize(32, 32));
  // The icon must end left of where the message starts.
  EXPECT_LT(Form->Image->geometry().right(), Form->Message->x());
  const auto& Buttons = Form->Buttons();
  ASSERT_EQ(Buttons.size(), 3u);
  for (QPushButton* B : Buttons) {
    EXPECT_EQ(B->width(), Buttons[0]->width());
    EXPECT_EQ(B->y(), Buttons[0]->y());
    EXPECT_GE(B->y(), Form->Message->geometry().bottom());
  }
  EXPECT_LT(Buttons[0]->x(), Buttons[1]->x());
  // QRect::right() is left + width - 1, hence the extra -1 when working out the right margin. The
  // two margins may differ by one pixel at most, so the buttons count as centred.
  const int Left = Buttons.front()->x(),
            Right = Form->width() - Buttons.back()->geometry().right() - 1;
  EXPECT_LE(std::abs(Left - Right), 1);
}

}  // namespace
