#include "runsettings.h"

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
        if (key == accessWordLetters) {
            settings.secretcode = argument;
            continue;
        }
        QString *setting = settingForOptionKey(settings, key);
        if (!setting)
            continue;
        ++index;
        if (index == arguments.size()) {
            setting->clear();
            break;
        }
        *setting = arguments.at(index);
    }
    return settings;
}
