#include "platform/vaultmemory.h"

#include <QTest>

#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// What the memory at address holds now, read as the kernel sees it (a
// freed block may not be read through the pointer itself).
QByteArray bytesAt(std::uintptr_t address, qsizetype size)
{
    QByteArray bytes(size, 0);
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    const ssize_t got = mem < 0 ? -1 : ::pread(mem, bytes.data(), size_t(size), off_t(address));
    if (mem >= 0)
        ::close(mem);
    return got == size ? bytes : QByteArray();
}

} // namespace

// With freed blocks overwritten, realloc grows by moving: whatever the sizes,
// the bytes the caller had must come through, and the usual edge cases keep
// their meaning.
class TestVaultMemory : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { VaultMemory::wipeFreedBlocks(); }

    void reallocKeepsTheBytes_data()
    {
        QTest::addColumn<qsizetype>("from");
        QTest::addColumn<qsizetype>("to");
        QTest::addRow("small, grown") << qsizetype(24) << qsizetype(40);
        QTest::addRow("small, grown large") << qsizetype(100) << qsizetype(8 << 20);
        QTest::addRow("large, grown") << qsizetype(1 << 20) << qsizetype(3 << 20);
        QTest::addRow("same size") << qsizetype(64) << qsizetype(64);
        QTest::addRow("shrunk") << qsizetype(4096) << qsizetype(10);
    }

    void reallocKeepsTheBytes()
    {
        QFETCH(qsizetype, from);
        QFETCH(qsizetype, to);
        auto *block = static_cast<unsigned char *>(malloc(size_t(from)));
        QVERIFY(block);
        for (qsizetype i = 0; i < from; ++i)
            block[i] = static_cast<unsigned char>(i * 7 + 3);
        // A freed neighbour, the case that made growth in place costly.
        void *neighbour = malloc(size_t(from) * 4);
        free(neighbour);
        auto *grown = static_cast<unsigned char *>(realloc(block, size_t(to)));
        QVERIFY(grown);
        for (qsizetype i = 0; i < qMin(from, to); ++i)
            QCOMPARE(grown[i], static_cast<unsigned char>(i * 7 + 3));
        free(grown);
    }

    // Small blocks go to glibc's per-thread cache, which by itself
    // overwrites nothing.
    void freedBytesOverwritten_data()
    {
        QTest::addColumn<qsizetype>("size");
        QTest::addRow("small") << qsizetype(40);
        QTest::addRow("cached size") << qsizetype(1000);
    }

    void freedBytesOverwritten()
    {
        QFETCH(qsizetype, size);
        const QByteArray secret("SECRETO-");
        auto *block = static_cast<char *>(malloc(size_t(size)));
        QVERIFY(block);
        for (qsizetype i = 0; i + secret.size() <= size; i += secret.size())
            memcpy(block + i, secret.constData(), size_t(secret.size()));
        // Kept as a number only: the pointer itself is never used again.
        const volatile std::uintptr_t address = reinterpret_cast<std::uintptr_t>(block);
        free(block);
        // The first 16 bytes hold the allocator's own links.
        QVERIFY(!bytesAt(address + 16, size - 16).contains(secret));
    }

    void reallocEdgeCases()
    {
        void *fresh = realloc(nullptr, 32);
        QVERIFY(fresh);
        memset(fresh, 1, 32);
        QCOMPARE(realloc(fresh, 0), nullptr); // frees it
    }
};

QTEST_GUILESS_MAIN(TestVaultMemory)
#include "tst_vaultmemory.moc"
