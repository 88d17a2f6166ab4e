#include "platform/vaultmemory.h"

#include <QTest>

#include <cstdlib>
#include <cstring>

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
