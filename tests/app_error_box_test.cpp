// The window's error box under Qt's offscreen platform: one box at a time,
// with the errors that come while it is shown counted into its text.
#include <QMessageBox>
#include <QWidget>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/error_box.h"
#include "tests/app_support.h"

using namespace test_support;

namespace {

struct FurtherErrors {
    const char* what;
    std::vector<std::string> errors;  // reported while the box shows "Disk Full"
    std::string note;                 // what its text gains
};

// In this order: the second case shows that a new box forgets the errors
// counted into the one before.
TEST(ErrorBox, ErrorsWhileABoxIsShownAreCountedIntoItsTextAndTheNextBoxStartsAfresh) {
    const std::vector<FurtherErrors> cases = {
        {"other errors",
         {"Disk Full", "File not found", "Access denied"},
         "\n\n之後又發生了 3 個錯誤,最近一個是:Access denied"},
        {"the same error", {"Disk Full", "Disk Full"}, "\n\n同樣的錯誤之後又發生了 2 次。"},
    };
    QWidget window;
    ErrorBox errorBox(&window);
    for (const FurtherErrors& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string expected = "Disk Full" + c.note;
        std::string text;
        PollingScript whileShown([&] {
            QMessageBox* box = shownDialog<QMessageBox>();
            if (box == nullptr) return false;
            for (const std::string& error : c.errors) errorBox.show(error);  // each returns at once
            processEventsUntil([&] { return box->text().toStdString() == expected; }, 5000);
            text = box->text().toStdString();
            EXPECT_EQ(shownDialog<QMessageBox>(), box) << "no second box";
            box->accept();
            return true;
        });
        errorBox.show("Disk Full");
        EXPECT_TRUE(whileShown.done());
        EXPECT_EQ(text, expected);
    }
}

}  // namespace
