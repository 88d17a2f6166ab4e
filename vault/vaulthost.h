#pragma once

#include "vault/editor.h"
#include "vault/vaultkeeper.h"

#include <QString>

#include <functional>

class QHBoxLayout;
class QPushButton;
class QWidget;

// What an integration may use of the editor it plugs into: the open vault,
// a parent for its dialogs, the editor's messages, status line, idle timer
// and clipboard, the ribbon for its commands, and the request flags that the
// browser channel and application fill share.
class VaultHost
{
public:
    VaultHost() = default;
    VaultHost(const VaultHost &) = delete;
    VaultHost &operator=(const VaultHost &) = delete;

    virtual VaultKeeper &keeper() = 0;
    // The editor's widget: the parent of an integration's dialogs and
    // objects, and the context of its timers.
    virtual QWidget *dialogParent() = 0;
    virtual bool isManaged() const = 0;
    virtual void message(const QString &text) = 0;
    // True while the vault is open; otherwise the user is told to unlock it
    // first.
    virtual bool requireUnlocked() = 0;
    virtual QString statusText() const = 0;
    virtual void setStatusText(const QString &text) = 0;
    virtual void touch() = 0;
    virtual void refresh() = 0;
    // Makes the record of this id current and visible, clearing a search or
    // folder that hides it; nothing while locked or for an unknown id.
    virtual void showRecord(const QString &id) = 0;
    virtual bool unlock(const QString &password, QString &error) = 0;
    virtual void promptUnlock() = 0;
    virtual void lock() = 0;
    // While a request's dialog waits, the idle lock waits too; resuming
    // starts it again only while the vault is open.
    virtual void pauseIdle() = 0;
    virtual void resumeIdle() = 0;
    // Marked as a secret for clipboard managers and wiped after the chosen time.
    virtual void copyToClipboard(const QString &text) = 0;
    // The ribbon tab of this title (made when there is none yet) and a
    // command in it.
    virtual QHBoxLayout *tab(const QString &title) = 0;
    virtual QPushButton *tool(QHBoxLayout *tabLayout, const QString &label, std::function<void()> action) = 0;
    // Held across every nested event loop (dialogs, engine and helper runs)
    // that uses the editor afterwards.
    [[nodiscard]] virtual Editor::Busy busy() = 0;

    // A browser fill or save, or an application fill, is running.
    bool interactionBusy = false;
    // A passkey request is running.
    bool passkeyPending = false;

protected:
    ~VaultHost() = default;
};
