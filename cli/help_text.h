// The text of --help, in the language the environment asks for: Traditional
// Chinese, the program's own language, for a Chinese reader of the
// traditional script, English for everyone else. The program's messages stay
// Traditional Chinese; only the help, which a newcomer reads first, follows
// the locale.
#pragma once

#include <functional>
#include <string>

namespace cli {

enum class HelpLanguage { English, TraditionalChinese };

// Reads the variables as gettext does: LANGUAGE, a list of languages tried in
// turn, unless the locale is C or POSIX; then (or when none of the list is
// English or Chinese) the locale, the first of LC_ALL, LC_MESSAGES and LANG
// that is set. zh, zh_TW, zh_HK, zh_MO and zh_Hant ask
// for Traditional Chinese; zh_CN, zh_SG and zh_Hans for Simplified, which the
// help is not written in. `variable` gives a variable's value, or nullptr.
HelpLanguage helpLanguage(const std::function<const char*(const char* name)>& variable);

std::string helpText(HelpLanguage language);

}  // namespace cli
