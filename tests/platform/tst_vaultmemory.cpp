#include "platform/vaultmemory.h"

#include <QTest>

#include <QByteArray>
#include <QEventLoop>
#include <QTimer>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

// A sanitizer's free, when one is loaded: then its allocator, not glibc's,
// decides when freed memory goes back.
extern "C" void __interceptor_free(void *block) __attribute__((weak)); // NOLINT(bugprone-reserved-identifier)

namespace {

// What the memory at address holds now, read as the kernel sees it (a
// freed block may not be read through the pointer itself) into `bytes`,
// made before the block was freed: made after, it could be that very block.
bool readAt(std::uintptr_t address, QByteArray &bytes)
{
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    const ssize_t got = mem < 0 ? -1 : ::pread(mem, bytes.data(), size_t(bytes.size()), off_t(address));
    if (mem >= 0)
        ::close(mem);
    return got == bytes.size();
}

// The process's resident memory by the kernel's accounting, in KiB.
long residentKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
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
        QTest::addRow("heap block") << qsizetype(4096);
        QTest::addRow("large heap block") << qsizetype(200 * 1024);
    }

    void freedBytesOverwritten()
    {
        QFETCH(qsizetype, size);
        const QByteArray secret("SECRETO-");
        auto *block = static_cast<char *>(malloc(size_t(size)));
        QVERIFY(block);
        for (qsizetype i = 0; i + secret.size() <= size; i += secret.size())
            memcpy(block + i, secret.constData(), size_t(secret.size()));
        // A block in use after it: freed, it cannot merge into the heap's
        // top and leave the process, which would let anything pass.
        void *after = malloc(size_t(size));
        // Kept as a number only: the pointer itself is never used again.
        const volatile std::uintptr_t address = reinterpret_cast<std::uintptr_t>(block);
        // The first 16 bytes hold the allocator's own links.
        QByteArray freed(size - 16, 0);
        // Read as the kernel sees it, the bytes are really there: stores to
        // a block that is only freed afterwards may be left out otherwise.
        QVERIFY(readAt(address + 16, freed) && freed.contains(secret));
        free(block);
        QVERIFY(readAt(address + 16, freed));
        QVERIFY(!freed.contains(secret));
        free(after);
    }

    // Shrunk in place, glibc frees the rest as a block of its own.
    void shrunkTailOverwritten()
    {
        const QByteArray secret("SECRETO-");
        constexpr qsizetype Size = 64 * 1024;
        constexpr qsizetype Kept = 256;
        auto *block = static_cast<char *>(malloc(size_t(Size)));
        QVERIFY(block);
        for (qsizetype i = 0; i + secret.size() <= Size; i += secret.size())
            memcpy(block + i, secret.constData(), size_t(secret.size()));
        void *after = malloc(size_t(Size)); // the rest cannot merge into the heap's top
        QByteArray freed(Size, 0);
        QVERIFY(readAt(reinterpret_cast<std::uintptr_t>(block), freed) && freed.contains(secret));
        auto *shrunk = static_cast<char *>(realloc(block, size_t(Kept)));
        QVERIFY(shrunk);
        const volatile std::uintptr_t address = reinterpret_cast<std::uintptr_t>(shrunk);
        QCOMPARE(QByteArray::fromRawData(shrunk, Kept), secret.repeated(Kept / secret.size()));
        // Past the room the block keeps, and the allocator's links of the rest.
        const auto from = qsizetype(malloc_usable_size(shrunk)) + 16;
        freed.resize(Size - from);
        QVERIFY(readAt(address + from, freed));
        QVERIFY(!freed.contains(secret));
        free(shrunk);
        free(after);
    }

    // What an unlock or a save leaves freed is no longer resident once the
    // event loop has waited: blocks between blocks still in use, and large
    // ones, which glibc would otherwise keep in the heap after the first.
    void freedMemoryReleasedWhenIdle_data()
    {
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("interleaved");
        QTest::addRow("between blocks in use") << qsizetype(128 * 1024) << 512 << true;
        QTest::addRow("large, one after the other") << qsizetype(16 << 20) << 4 << false;
    }

    void freedMemoryReleasedWhenIdle()
    {
        if (__interceptor_free)
            QSKIP("a sanitizer's allocator keeps freed blocks in its own quarantine");
        QFETCH(qsizetype, size);
        QFETCH(int, count);
        QFETCH(bool, interleaved);
        const long before = residentKiB();
        std::vector<void *> blocks;
        for (int i = 0; i < count; ++i) {
            blocks.push_back(malloc(size_t(size)));
            QVERIFY(blocks.back());
            memset(blocks.back(), 1, size_t(size));
            if (!interleaved)
                free(std::exchange(blocks.back(), nullptr));
        }
        // Interleaved, every other one is freed and the rest kept.
        for (size_t i = 0; interleaved && i < blocks.size(); i += 2)
            free(std::exchange(blocks[i], nullptr));
        const long keptKiB = interleaved ? long(size / 1024) * (count / 2) : 0;
        const long freedKiB = interleaved ? keptKiB : long(size / 1024);
        VaultMemory::releaseWhenIdle();
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
        QCOMPARE_LT(residentKiB() - before, keptKiB + freedKiB / 4);
        for (void *block : blocks)
            free(block);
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
