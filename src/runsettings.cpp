/*
 * Turns the raw argv into a RunSettings value and defines two globals shared with the rest of the
 * program. undecodableArguments() finds the positions whose bytes are not UTF-8,
 * decodableArguments() puts null strings there so that positions still match argv, and a list of
 * that shape can go to parseArguments(). Parsing returns a fresh value and does not touch the
 * global runSettings.
 */
#include "runsettings.h"

#include <QtGlobal>
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QStringDecoder>
#else
#include <QTextCodec>
#endif

RunSettings runSettings;
UpdateHelper *updateHelperInstance = nullptr;

namespace {

QString *settingForOptionKey(RunSettings &settings, const QString &key)
{
    if (key == QLatin1String("c") || key == QLatin1String("C"))
        return &settings.updateComponentPath;
    if (key == QLatin1String("o") || key == QLatin1String("O"))
        return &settings.outputLocation;
    if (key == QLatin1String("t") || key == QLatin1String("T"))
        return &settings.targetInstallDirectory;
    if (key == QLatin1String("p") || key == QLatin1String("P"))
        return &settings.pOptionValue;
    return nullptr;
}

} // namespace

RunSettings parseArguments(const QStringList &arguments, const QString &accessWordLetters)
{
    RunSettings settings;
    for (qsizetype index = 1; index < arguments.size(); ++index) {
        const QString &argument = arguments.at(index);
        const QString key = argument.mid(1);
        // Compared before the option letters, so an access word equal to one of them would win; it
        // takes no value.
        if (key == accessWordLetters) {
            settings.secretcode = argument;
            continue;
        }
        QString *setting = settingForOptionKey(settings, key);
        if (!setting)
            continue;
        ++index;
        // The last option has no value: `-o /a -o` ends with an empty outputLocation, not /a.
        if (index == arguments.size()) {
            setting->clear();
            break;
        }
        *setting = arguments.at(index);
    }
    return settings;
}

namespace {

bool isValidUtf8(const char *bytes)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Qt 6 decodes when the result is converted to QString, so hasError() has to come after this
    // line.
    const QString text = decoder.decode(QByteArrayView(bytes));
    return !decoder.hasError();
#else
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(bytes, int(qstrlen(bytes)), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
#endif
}

} // namespace

QList<int> undecodableArguments(int argc, const char *const *argv)
{
    QList<int> positions;
    for (int index = 1; index < argc; ++index) {
        if (!isValidUtf8(argv[index]))
            positions << index;
    }
    return positions;
}

QStringList decodableArguments(int argc, const char *const *argv, const QList<int> &undecodable)
{
    QStringList arguments;
    for (int index = 0; index < argc; ++index)
        arguments << (undecodable.contains(index) ? QString() : QString::fromUtf8(argv[index]));
    return arguments;
}
