#include "launch_rule.h"

#include <QFileInfo>
#include <QMimeDatabase>
#include <QMimeType>
#include <QSet>

namespace crvn::ui {

namespace {

// Types whose opener runs them, installs them or hands them to an
// interpreter. Scripts of most languages inherit application/x-executable.
const QStringList& runnableMimeTypes() {
    static const QStringList types{
        QStringLiteral("application/x-executable"),
        QStringLiteral("application/x-pie-executable"),
        QStringLiteral("application/x-sharedlib"),
        QStringLiteral("application/x-elf"),
        QStringLiteral("application/x-core"),
        QStringLiteral("application/x-shellscript"),
        QStringLiteral("application/x-csh"),
        QStringLiteral("text/x-python"),
        QStringLiteral("application/x-python-bytecode"),
        QStringLiteral("application/x-perl"),
        QStringLiteral("application/x-ruby"),
        QStringLiteral("application/x-php"),
        QStringLiteral("text/x-tcl"),
        QStringLiteral("text/x-lua"),
        QStringLiteral("application/x-desktop"),
        QStringLiteral("application/vnd.appimage"),
        QStringLiteral("application/x-iso9660-appimage"),
        QStringLiteral("application/x-java-archive"),
        QStringLiteral("application/java-archive"),
        QStringLiteral("application/x-java-jnlp-file"),
        QStringLiteral("application/x-ms-dos-executable"),
        QStringLiteral("application/x-msdownload"),
        QStringLiteral("application/x-dosexec"),
        QStringLiteral("application/x-ms-ne-executable"),
        QStringLiteral("application/vnd.microsoft.portable-executable"),
        QStringLiteral("application/x-msi"),
        QStringLiteral("application/x-ms-shortcut"),
        QStringLiteral("application/x-bat"),
        QStringLiteral("application/x-msdos-program"),
        QStringLiteral("application/vnd.debian.binary-package"),
        QStringLiteral("application/x-deb"),
        QStringLiteral("application/x-rpm"),
        QStringLiteral("application/x-redhat-package-manager"),
        QStringLiteral("application/vnd.flatpak"),
        QStringLiteral("application/vnd.flatpak.ref"),
        QStringLiteral("application/vnd.flatpak.repo"),
        QStringLiteral("application/vnd.snap"),
        QStringLiteral("application/vnd.android.package-archive"),
    };
    return types;
}

// Names that run whatever the database of this machine knows of them.
const QSet<QString>& runnableSuffixes() {
    static const QSet<QString> suffixes{
        // Unix scripts and programs.
        QStringLiteral("sh"), QStringLiteral("bash"), QStringLiteral("zsh"), QStringLiteral("csh"),
        QStringLiteral("ksh"), QStringLiteral("fish"), QStringLiteral("command"),
        QStringLiteral("run"), QStringLiteral("bin"), QStringLiteral("py"), QStringLiteral("pyw"),
        QStringLiteral("pyc"), QStringLiteral("pyo"), QStringLiteral("pyz"), QStringLiteral("pl"),
        QStringLiteral("rb"), QStringLiteral("php"), QStringLiteral("lua"), QStringLiteral("tcl"),
        // Launchers and packages.
        QStringLiteral("desktop"), QStringLiteral("kdelnk"), QStringLiteral("appimage"),
        QStringLiteral("flatpak"), QStringLiteral("flatpakref"), QStringLiteral("flatpakrepo"),
        QStringLiteral("snap"), QStringLiteral("deb"), QStringLiteral("rpm"), QStringLiteral("apk"),
        QStringLiteral("jar"), QStringLiteral("jnlp"),
        // Windows programs and scripts, run by Wine or by a Windows peer's opener.
        QStringLiteral("exe"), QStringLiteral("com"), QStringLiteral("scr"), QStringLiteral("pif"),
        QStringLiteral("msi"), QStringLiteral("msp"), QStringLiteral("bat"), QStringLiteral("cmd"),
        QStringLiteral("ps1"), QStringLiteral("vbs"), QStringLiteral("vbe"), QStringLiteral("wsf"),
        QStringLiteral("hta"), QStringLiteral("cpl"), QStringLiteral("lnk"), QStringLiteral("reg")};
    return suffixes;
}

}  // namespace

bool fileCanRunPrograms(const QString& path) {
    const QFileInfo info(path);
    // Only the last suffix counts, as it does for the opener: "notes.sh.txt" is text.
    if (runnableSuffixes().contains(info.suffix().toLower()))
        return true;
    if (info.isFile() && info.isExecutable())
        return true;
    // By name first and by content where the name says nothing (or is
    // ambiguous): an ELF or a "#!" script without a suffix is found here.
    static const QMimeDatabase db;
    const QMimeType type = db.mimeTypeForFile(info);
    for (const QString& runnable : runnableMimeTypes())
        if (type.inherits(runnable))
            return true;
    return false;
}

}  // namespace crvn::ui
