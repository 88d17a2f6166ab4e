// Replays files through a fuzz target's entry point, so every input of the
// committed corpus (seeds and past crashes) runs in the ordinary build.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool replay(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        return false;
    }
    const QByteArray data = file.readAll();
    // Printed first, so a crash names its input.
    std::printf("%s (%lld bytes)\n", qPrintable(path), static_cast<long long>(data.size()));
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size()));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int count = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (QFileInfo(argument).isDir()) {
            const QDir dir(argument);
            const QStringList names = dir.entryList(QDir::Files, QDir::Name);
            if (names.isEmpty()) {
                std::fprintf(stderr, "empty corpus %s\n", argv[i]);
                ok = false;
            }
            for (const QString &name : names) {
                ok = replay(dir.filePath(name)) && ok;
                ++count;
            }
        } else {
            ok = replay(argument) && ok;
            ++count;
        }
    }
    std::printf("%d inputs replayed\n", count);
    return ok && count > 0 ? 0 : 1;
}
