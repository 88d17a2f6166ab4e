#include "vaulthello.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QMap>
#include <QStringList>

using namespace Qt::Literals::StringLiterals;

namespace VaultHello {

namespace {

constexpr int CallMs = 5000;

// Running now, or started by the bus on the first call.
bool reachable(const QDBusConnection &bus, const QString &name)
{
    QDBusConnectionInterface *daemon = bus.isConnected() ? bus.interface() : nullptr;
    if (!daemon)
        return false;
    if (daemon->isServiceRegistered(name))
        return true;
    const QDBusMessage names
        = bus.call(QDBusMessage::createMethodCall(u"org.freedesktop.DBus"_s, u"/org/freedesktop/DBus"_s,
                                                  u"org.freedesktop.DBus"_s, u"ListActivatableNames"_s),
                   QDBus::Block, CallMs);
    return names.type() == QDBusMessage::ReplyMessage && names.arguments().value(0).toStringList().contains(name);
}

// The action ids polkit's authority knows; false when it did not answer.
bool knownActions(QStringList &ids)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!reachable(bus, u"org.freedesktop.PolicyKit1"_s))
        return false;
    QDBusMessage call
        = QDBusMessage::createMethodCall(u"org.freedesktop.PolicyKit1"_s, u"/org/freedesktop/PolicyKit1/Authority"_s,
                                         u"org.freedesktop.PolicyKit1.Authority"_s, u"EnumerateActions"_s);
    call << QString(); // the default locale
    const QDBusMessage reply = bus.call(call, QDBus::Block, CallMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != "a(ssssssuuua{ss})"_L1)
        return false;
    const auto list = reply.arguments().value(0).value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        QString id, description, message, vendor, vendorUrl, icon;
        uint anyone = 0, inactive = 0, active = 0;
        QMap<QString, QString> annotations;
        list.beginStructure();
        list >> id >> description >> message >> vendor >> vendorUrl >> icon >> anyone >> inactive >> active
            >> annotations;
        list.endStructure();
        ids << id;
    }
    list.endArray();
    return true;
}

} // namespace

// The helper keeps its keys in the Secret Service and asks polkit for the
// action it names; polkit reads only the actions installed in the system's
// own folder, never one of a build folder.
Presence presence()
{
    Presence found;
    found.secretService = reachable(QDBusConnection::sessionBus(), u"org.freedesktop.secrets"_s);
    QStringList ids;
    found.polkit = knownActions(ids);
    found.action = ids.contains(u"com.brandolix.zafrela.quickunlock"_s);
    return found;
}

QStringList lacking(const Presence &found)
{
    QStringList names;
    if (!found.secretService)
        names << u"el llavero del escritorio (Secret Service)"_s;
    if (!found.polkit)
        names << u"la autorización del sistema (polkit)"_s;
    else if (!found.action)
        names << u"la acción de Zafrela instalada en polkit"_s;
    return names;
}

} // namespace VaultHello
