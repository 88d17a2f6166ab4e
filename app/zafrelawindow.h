#pragma once

#include "storage/vaultfile.h"

#include <QMainWindow>
#include <QString>

class QAction;
class QCloseEvent;
class QMenu;
class QSystemTrayIcon;
class VaultEditor;

// The program's only top-level window: hosts one VaultEditor and owns
// everything about the vault as a file (location, unsaved changes, the file
// commands, automatic saving, the title) and what closing means.
class ZafrelaWindow : public QMainWindow
{
public:
    explicit ZafrelaWindow(bool restoreLastVault);
    ~ZafrelaWindow() override;

    void openPath(const QString &path);
    void newVault();
    bool save();
    void updateTitle();
    void applyTheme(bool dark);

    // A chosen file name gets ".kovault" unless it already ends so (any case).
    static QString withExtension(const QString &path);
    static QString defaultLocation();

    VaultEditor *editor = nullptr;
    QString vaultPath;
    bool unsaved = false;
    bool quitRequested = false;
    QSystemTrayIcon *trayIcon = nullptr;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    enum class Variant { Construction, NewVault };

    VaultEditor *createEditor();
    void installChanged(VaultEditor *target, Variant variant);
    void installLocationAndPersist(VaultEditor *target);
    bool resolveUnsaved();
    void openCommand();
    void encryptedCopy();
    void status(const QString &text);
    // The "Credencial" menu shows the current editor's row commands.
    void fillCredentialMenu();
    // "Preferencias…": the idle lock's minutes and the clipboard wipe's seconds.
    void preferences();
    QMenu *credentialMenu = nullptr;
    QAction *compactAction = nullptr;

    // Every write of a vault file: the save after a seal's own write reuses its bytes.
    VaultFile::Writer fileWriter;
};
