// Qt's own texts (the buttons and labels of file dialogs and message boxes)
// in the user's language; the program's own texts are Chinese already.
#pragma once

#include <QLocale>
#include <QTranslator>

#include <memory>

// Installs Qt's translations for `locale` from Qt's translations folder and
// returns them; the caller keeps them for as long as they are to be used.
// Nothing when there are none for that language: Qt's English texts stay.
std::unique_ptr<QTranslator> installQtTranslations(const QLocale& locale = QLocale::system());
