// Which language --help is shown in, for the locale variables users and
// scripts set.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cli/help_text.h"

namespace {

using cli::HelpLanguage;

struct Case {
    const char* what;
    std::map<std::string, std::string> environment;
    HelpLanguage expected;
};

TEST(HelpLanguageTest, FollowsLanguageThenTheLocaleAsGettextDoes) {
    constexpr auto chinese = HelpLanguage::TraditionalChinese;
    constexpr auto english = HelpLanguage::English;
    const Case cases[] = {
        {"nothing set", {}, english},
        {"a Taiwanese locale", {{"LANG", "zh_TW.UTF-8"}}, chinese},
        {"Big5", {{"LANG", "zh_TW.Big5"}}, chinese},
        {"Hong Kong", {{"LC_MESSAGES", "zh_HK.UTF-8"}}, chinese},
        {"bare zh", {{"LANG", "zh"}}, chinese},
        {"the traditional script by name", {{"LANGUAGE", "zh-Hant"}}, chinese},
        {"Simplified Chinese", {{"LANG", "zh_CN.UTF-8"}}, english},
        {"Simplified by script", {{"LANGUAGE", "zh_Hans:en"}, {"LANG", "zh_TW.UTF-8"}}, english},
        {"another language", {{"LANG", "de_DE.UTF-8"}}, english},
        {"LC_ALL before LANG", {{"LC_ALL", "en_US.UTF-8"}, {"LANG", "zh_TW.UTF-8"}}, english},
        {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "zh_TW.UTF-8"}, {"LANG", "en_US.UTF-8"}}, chinese},
        {"an empty LC_ALL is not set", {{"LC_ALL", ""}, {"LANG", "zh_TW.UTF-8"}}, chinese},
        {"LANGUAGE before the locale", {{"LANGUAGE", "zh_TW:zh"}, {"LANG", "en_US.UTF-8"}}, chinese},
        {"LANGUAGE under C.UTF-8", {{"LANGUAGE", "zh_TW"}, {"LANG", "C.UTF-8"}}, chinese},
        {"LANGUAGE tried in turn", {{"LANGUAGE", "de:fr_FR:zh_TW:en"}}, chinese},
        {"English first in LANGUAGE", {{"LANGUAGE", "en_GB:zh_TW"}}, english},
        {"no language of ours in LANGUAGE", {{"LANGUAGE", "de:fr"}, {"LANG", "zh_TW.UTF-8"}}, chinese},
        {"LC_ALL=C turns LANGUAGE off", {{"LANGUAGE", "zh_TW"}, {"LC_ALL", "C"}}, english},
        {"POSIX too", {{"LANGUAGE", "zh_TW"}, {"LANG", "POSIX"}}, english},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const auto variable = [&](const char* name) -> const char* {
            const auto found = test.environment.find(name);
            return found == test.environment.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(cli::helpLanguage(variable), test.expected);
    }
}

}  // namespace
