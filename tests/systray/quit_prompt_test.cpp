/*
 * Compares the title and text of the quit question with fixed strings, calling the two functions
 * directly with no tray or dialog behind them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "systray/quit_prompt.hpp"

using namespace quillet;

namespace {

TEST(QuitPrompt, TitleNamesTheApplication) {
    EXPECT_EQ(quit_alert_title(), "Broval Quillet Alert");
}

TEST(QuitPrompt, TextListsTheFilesLeftBehindOnePerLine) {
    const std::string head =
        "Following files are currently open and will not be saved to Broval. \n\n";
    const std::string tail = "\n\n Do you really want to Quit?";
    struct Case {
        std::vector<std::string> files;
        std::string text;
    };
    // The head and tail belong only to a list with files: with none, the bare question remains,
    // without the space that precedes it in the tail. Names are joined by single line breaks, with
    // none after the last.
    const Case cases[] = {
        {{}, "Do you really want to Quit?"},
        {{"a.txt"}, head + "a.txt" + tail},
        {{"a.txt", "b c.docx"}, head + "a.txt\nb c.docx" + tail},
        // A name holding a format directive is shown as it is.
        {{"100%s done.xlsx", "\xe6\x97\xa5\xe6\x9c\xac.txt"},
         head + "100%s done.xlsx\n\xe6\x97\xa5\xe6\x9c\xac.txt" + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(quit_alert_text(c.files), c.text);
    }
}

}  // namespace
