#pragma once

#include <QElapsedTimer>
#include <QString>

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

// Timing helpers the benchmarks share.
namespace BenchTiming {

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline double timeMs(const std::function<void()> &work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}

// One bare Argon2id derivation at the engine's default cost, the yardstick
// the engine's own runs are measured against.
inline double rawDerivation(const QString &password)
{
    unsigned char key[32];
    unsigned char salt[crypto_pwhash_SALTBYTES];
    randombytes_buf(salt, sizeof salt);
    const QByteArray secret = password.toUtf8();
    const double ms = timeMs([&] {
        if (crypto_pwhash(key, sizeof key, secret.constData(), quint64(secret.size()), salt, 3, 64u << 20,
                          crypto_pwhash_ALG_ARGON2ID13)
            != 0)
            std::fprintf(stderr, "crypto_pwhash failed\n");
    });
    sodium_memzero(key, sizeof key);
    return ms;
}

} // namespace BenchTiming
