#include "desktop/vaulthello.h"
#include "support/privatebus.h"
#include "support/testpaths.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QProcess>
#include <QSettings>
#include <QTest>

using namespace Qt::StringLiterals;

// Quick unlock end to end: the real helper with gnome-keyring on a private
// session bus, a polkit stand-in on a private system bus, the real engine.
class TestQuickUnlock : public QObject
{
    Q_OBJECT

    PrivateBus m_session;
    PrivateBus m_system;
    // Declared after the buses, so both processes are destroyed before the buses they are
    // connected to.
    QProcess m_keyring;
    QProcess m_polkit;
    QString m_password;
    quint64 m_generation = 0;

    // The id is fixed, so each call describes the same vault and finds the record that an earlier
    // call stored.
    VaultHello::Vault vault()
    {
        return {u"d3b07384-d9a0-4c9b-8f1e-5c2a1b0e7f11"_s, [this] { return m_password; },
                [this] { return m_generation; },
                [this](const QString &password, QString &) {
                    m_password = password;
                    return true;
                }};
    }

    void answer(const QString &reply)
    {
        auto bus = QDBusConnection::connectToBus(m_system.address(), u"test-polkit"_s);
        QDBusInterface test(u"org.freedesktop.PolicyKit1"_s, u"/org/freedesktop/PolicyKit1/Authority"_s,
                            u"org.zafrela.Test"_s, bus);
        QCOMPARE(test.call(u"SetAnswer"_s, reply).type(), QDBusMessage::ReplyMessage);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(u"Brandolix"_s);
        QCoreApplication::setApplicationName(u"Zafrela"_s);
        QVERIFY(!m_session.address().isEmpty() && !m_system.address().isEmpty());
        // Has to come before the processes start: a child gets its environment at start, and the
        // keyring and the helper find their bus through these variables.
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_session.address().toUtf8());
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_system.address().toUtf8());

        m_keyring.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_keyring.setStandardOutputFile(QProcess::nullDevice());
        m_keyring.start(u"gnome-keyring-daemon"_s, {u"--foreground"_s, u"--unlock"_s, u"--components=secrets"_s});
        QVERIFY(m_keyring.waitForStarted());
        // With --unlock the daemon reads the keyring password from standard input up to its end,
        // so the channel must be closed for it to go on.
        m_keyring.write("clave de prueba");
        m_keyring.closeWriteChannel();
        auto bus = QDBusConnection::connectToBus(m_session.address(), u"test-session"_s);
        // A started process does not yet own its bus name. Without this wait the first test could
        // find no Secret Service.
        QTRY_VERIFY(bus.interface()->isServiceRegistered(u"org.freedesktop.secrets"_s));

        QVERIFY(
            startReady(m_polkit, u"/usr/bin/python3"_s,
                       {TestSupport::sourceDir() + "/tests/support/desktop/polkit_standin.py"_L1, m_system.address()}));
    }

    void cleanupTestCase()
    {
        for (QProcess *process : {&m_keyring, &m_polkit}) {
            // Neither process ends by itself, so they are killed, then waited for up to 5 seconds
            // each so that none is still running when its QProcess is destroyed.
            process->kill();
            process->waitForFinished(5000);
        }
    }

    // What the system has, as quick unlock finds it on the buses.
    void presence()
    {
        auto bus = QDBusConnection::connectToBus(m_system.address(), u"test-actions"_s);
        QDBusInterface test(u"org.freedesktop.PolicyKit1"_s, u"/org/freedesktop/PolicyKit1/Authority"_s,
                            u"org.zafrela.Test"_s, bus);
        VaultHello::Presence found = VaultHello::presence();
        QVERIFY(found.secretService && found.polkit && found.action);

        // Leaves polkit running with some other action only, so presence() must look for our
        // action and not just for polkit.
        QCOMPARE(test.call(u"SetActions"_s, QStringList{u"org.freedesktop.policykit.exec"_s}).type(),
                 QDBusMessage::ReplyMessage);
        found = VaultHello::presence();
        QVERIFY(found.secretService && found.polkit && !found.action);
        m_password = u"contraseña maestra larga"_s;
        QString error;
        // No limits are passed, so enable asks the real buses for what is present and must refuse
        // for the missing action.
        QVERIFY(!VaultHello::enable(vault(), error));
        QCOMPARE(error,
                 u"El desbloqueo rápido no está disponible en este equipo: falta la acción de Zafrela "
                 u"instalada en polkit."_s);
        QVERIFY(VaultHello::read(vault().vaultId).key.isEmpty());
        QCOMPARE(test.call(u"SetActions"_s, QStringList{u"com.brandolix.zafrela.quickunlock"_s}).type(),
                 QDBusMessage::ReplyMessage);
    }

    void enableLockUnlock()
    {
        m_password = u"contraseña maestra larga"_s;
        QString error;
        QVERIFY2(VaultHello::enable(vault(), error), qPrintable(error));
        const QByteArray envelope = VaultHello::read(vault().vaultId).envelope;
        QVERIFY(envelope.contains("kovra-encrypted-1"));
        // The search text stops before the ñ, so it is plain ASCII and would match the password in
        // any encoding that keeps ASCII bytes.
        QVERIFY(!envelope.contains("contrase"));

        m_password.clear();
        ++m_generation;
        // A denial must leave the vault locked but keep the record: the unlock after "allow" uses
        // the same one, with no new enabling.
        answer(u"deny"_s);
        QVERIFY(!VaultHello::unlock(vault(), error));
        QCOMPARE(error, u"Desbloqueo rápido cancelado o no autorizado."_s);
        QVERIFY(m_password.isEmpty());

        answer(u"allow"_s);
        QVERIFY2(VaultHello::unlock(vault(), error), qPrintable(error));
        QCOMPARE(m_password, u"contraseña maestra larga"_s);
    }
};

QTEST_GUILESS_MAIN(TestQuickUnlock)
#include "tst_quickunlock.moc"
