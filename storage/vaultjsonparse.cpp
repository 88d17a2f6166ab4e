#include "storage/vaultjson.h"

#include "storage/bridge_platform.h"
#include "storage/vaultsecret.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QThread>

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace VaultJson {

namespace {

// Smaller texts parse faster than threads start.
constexpr qsizetype ParallelFrom = qsizetype(512) * 1024;
constexpr int MostThreads = 4;

// Where a value lies inside its parent: a member's key text (with its
// quotes, escapes undone later) or an element's index.
using Step = std::variant<QByteArrayView, qsizetype>;

struct Container
{
    char kind; // '{' or '['
    qsizetype start;
    qsizetype index = 0; // elements so far, or members
    QByteArrayView key; // of the member being read
};

// The array that holds most of a text, its path from the top and where its
// elements are parted by commas. Nothing is decided about the text's
// validity: the parser still reads every byte of it.
struct Plan
{
    std::vector<Step> path;
    qsizetype start = -1; // the '['
    qsizetype end = -1; // the ']'
    std::vector<qsizetype> commas;
};

// The string starting at text[i] == '"': the index after its closing quote,
// or -1 when it never closes.
qsizetype skipString(QByteArrayView text, qsizetype i)
{
    const char *data = text.data();
    const qsizetype size = text.size();
    for (++i; i < size;) {
        const void *quote = std::memchr(data + i, '"', size_t(size - i));
        if (!quote)
            return -1;
        const qsizetype at = static_cast<const char *>(quote) - data;
        qsizetype slashes = 0;
        while (at - slashes - 1 >= i && data[at - slashes - 1] == '\\')
            ++slashes;
        if (slashes % 2 == 0)
            return at + 1;
        i = at + 1;
    }
    return -1;
}

// Past the string at text[i] == '"' (-1 when it never closes); a member's
// key when the innermost object waits for one.
qsizetype passString(QByteArrayView text, qsizetype i, std::vector<Container> &open)
{
    const qsizetype end = skipString(text, i);
    if (end >= 0 && !open.empty() && open.back().kind == '{' && open.back().key.isNull())
        open.back().key = text.sliced(i, end - i);
    return end;
}

// The path from the top through these open containers: a key or an index
// a step.
std::vector<Step> pathOf(const std::vector<Container> &open)
{
    std::vector<Step> path;
    for (const Container &outer : open) {
        if (outer.kind == '{')
            path.emplace_back(outer.key);
        else
            path.emplace_back(outer.index);
    }
    return path;
}

bool planFor(QByteArrayView text, Plan &plan)
{
    std::vector<Container> open;
    // Commas of every array, by its depth: those of the chosen one are kept.
    std::vector<std::pair<qsizetype, qsizetype>> commas; // (depth, position)
    bool found = false;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size;) {
        const char c = text[i];
        if (c == '"') {
            i = passString(text, i, open);
            if (i < 0)
                return false;
            continue;
        }
        switch (c) {
        case '{':
        case '[': open.push_back({c, i, 0, {}}); break;
        case ',':
            if (open.empty())
                return false;
            if (open.back().kind == '[')
                commas.emplace_back(qsizetype(open.size()), i);
            else
                open.back().key = {};
            ++open.back().index;
            break;
        case '}':
        case ']': {
            if (open.empty() || open.back().kind != (c == '}' ? '{' : '['))
                return false;
            const Container closed = open.back();
            open.pop_back();
            if (!found && c == ']' && (i - closed.start) * 2 > size) {
                found = true;
                plan.start = closed.start;
                plan.end = i;
                plan.path = pathOf(open);
                const qsizetype depth = qsizetype(open.size()) + 1;
                for (const auto &[at, position] : commas)
                    if (at == depth && position > closed.start)
                        plan.commas.push_back(position);
            }
            if (!found) {
                // Commas of closed arrays are never needed again.
                const qsizetype depth = qsizetype(open.size()) + 1;
                while (!commas.empty() && commas.back().first >= depth)
                    commas.pop_back();
            }
            break;
        }
        default: break;
        }
        ++i;
    }
    return found && open.empty() && plan.commas.size() >= 2;
}

// A guess at the plan of an opened vault's text that reads almost none of
// it: the first array of objects met from the start (its path found on the
// way, in the first bytes), closed by the text's last ']', cut where "},{\""
// stands. Such a cut can also lie inside a string or deeper down, but then
// the part before it is no sound array: a part's parser starts where the
// whole one would be, so every part reads as one only when each cut is one
// of this array's commas, and its end is the array's end.
bool guessPlan(QByteArrayView text, int parts, Plan &plan)
{
    constexpr qsizetype PrefixBytes = 4096;
    std::vector<Container> open;
    const qsizetype prefix = qMin(text.size(), PrefixBytes);
    qsizetype i = 0;
    while (i < prefix && plan.start < 0) {
        const char c = text[i];
        if (c == '"') {
            i = passString(text.first(prefix), i, open);
            if (i < 0)
                return false;
            continue;
        }
        switch (c) {
        case '[':
            if (i + 1 < text.size() && text[i + 1] == '{') {
                plan.start = i;
                break;
            }
            [[fallthrough]];
        case '{': open.push_back({c, i, 0, {}}); break;
        case ',':
            if (open.empty())
                return false;
            if (open.back().kind == '{')
                open.back().key = {};
            ++open.back().index;
            break;
        case '}':
        case ']':
            if (open.empty())
                return false;
            open.pop_back();
            break;
        default: break;
        }
        ++i;
    }
    plan.end = text.lastIndexOf(']');
    if (plan.start < 0 || plan.end <= plan.start || (plan.end - plan.start) * 2 <= text.size())
        return false;
    plan.path = pathOf(open);
    static const QByteArrayView Between = "},{\"";
    const qsizetype length = plan.end - plan.start;
    for (int part = 1; part < parts; ++part) {
        const qsizetype from
            = qMax(plan.start + length * part / parts, plan.commas.empty() ? plan.start : plan.commas.back() + 1);
        const qsizetype found = text.first(plan.end).indexOf(Between, from);
        if (found < 0)
            break;
        plan.commas.push_back(found + 1);
    }
    return !plan.commas.empty();
}

// A JSON text of its own for each part: "[" elements "]". A large one is
// mapped from the system, its fresh pages faulted in large steps rather
// than one by one; either is overwritten when the part is read.
class Part
{
public:
    Part(QByteArrayView text, qsizetype from, qsizetype to)
        : size(size_t(to - from + 2))
    {
        char *data = size >= MappedFrom ? static_cast<char *>(Bridge::Platform::mapLarge(size)) : nullptr;
        mapped = data != nullptr;
        if (!mapped) {
            heap = QByteArray(qsizetype(size), Qt::Uninitialized);
            data = heap.data();
        }
        data[0] = '[';
        std::memcpy(data + 1, text.data() + from, size_t(to - from));
        data[size - 1] = ']';
        bytes = mapped ? QByteArray::fromRawData(data, qsizetype(size)) : heap;
    }
    ~Part()
    {
        const char *data = bytes.constData();
        bytes = QByteArray();
        if (mapped)
            Bridge::Platform::unmapLarge(const_cast<char *>(data), size, size);
        else
            VaultSecret::overwrite(heap);
    }
    Part(const Part &) = delete;
    Part &operator=(const Part &) = delete;

    QByteArray bytes;

private:
    static constexpr size_t MappedFrom = size_t(1) << 20;
    size_t size;
    bool mapped = false;
    QByteArray heap;
};

QByteArray marker()
{
    unsigned char random[16];
    randombytes_buf(random, sizeof random);
    return '"' + QByteArray(reinterpret_cast<const char *>(random), sizeof random).toHex() + '"';
}

// A member's key as its text (quotes and escapes included) stands for it.
bool keyName(QByteArrayView text, QString &name)
{
    const QJsonArray decoded = QJsonDocument::fromJson('[' + text.toByteArray() + ']').array();
    if (decoded.size() != 1 || !decoded.at(0).isString())
        return false;
    name = decoded.at(0).toString();
    return true;
}

// Whether `path` leads through exactly these members' keys.
bool sameKeys(const std::vector<Step> &path, const QStringList &keys)
{
    if (path.size() != size_t(keys.size()))
        return false;
    for (size_t i = 0; i < path.size(); ++i) {
        const auto *key = std::get_if<QByteArrayView>(&path[i]);
        QString name;
        if (!key || !keyName(*key, name) || name != keys.at(qsizetype(i)))
            return false;
    }
    return true;
}

thread_local const PartWork *innermost = nullptr;

// The value at `path` inside `root` replaced by `value`, when it is exactly
// `expected`; false otherwise.
bool replaceAt(QJsonValue &root, const std::vector<Step> &path, size_t step, const QJsonValue &expected,
               const QJsonValue &value)
{
    if (step == path.size()) {
        if (root != expected)
            return false;
        root = value;
        return true;
    }
    if (const auto *key = std::get_if<QByteArrayView>(&path[step])) {
        if (!root.isObject())
            return false;
        QString name;
        if (!keyName(*key, name))
            return false;
        QJsonObject object = root.toObject();
        root = QJsonValue(); // the object alone holds its data: no copy on write
        QJsonValue member = object.take(name);
        const bool replaced = replaceAt(member, path, step + 1, expected, value);
        object.insert(name, member);
        root = object;
        return replaced;
    }
    const qsizetype index = std::get<qsizetype>(path[step]);
    if (!root.isArray() || index >= root.toArray().size())
        return false;
    QJsonArray array = root.toArray();
    root = QJsonValue();
    QJsonValue element = array.at(index);
    array.replace(index, QJsonValue());
    const bool replaced = replaceAt(element, path, step + 1, expected, value);
    array.replace(index, element);
    root = array;
    return replaced;
}

bool parseInParts(const QByteArray &text, const Plan &plan, int threads, QJsonDocument &document, const PartWork *work)
{
    // Parts of about equal length, each cut at the first of the array's own
    // commas past its share.
    std::vector<std::pair<qsizetype, qsizetype>> spans;
    const qsizetype first = plan.start + 1;
    qsizetype from = first;
    const qsizetype length = plan.end - first;
    for (const qsizetype comma : plan.commas) {
        const qsizetype cut = qsizetype(spans.size()) + 1;
        if (cut < threads && comma >= first + length * cut / threads) {
            spans.emplace_back(from, comma);
            from = comma + 1;
        }
    }
    spans.emplace_back(from, plan.end);
    // An empty part stands for a comma too many: the whole parser says so.
    const QByteArrayView view(text); // slices of it copy nothing
    const auto blank = [view](const std::pair<qsizetype, qsizetype> &span) {
        return view.sliced(span.first, span.second - span.first).trimmed().isEmpty();
    };
    if (std::any_of(spans.begin(), spans.end(), blank))
        return false;
    // The array alone: nothing but white space may stand around it.
    if (plan.path.empty()
        && !(view.first(plan.start).trimmed().isEmpty() && view.sliced(plan.end + 1).trimmed().isEmpty()))
        return false;

    const QByteArray placeholder = marker();
    QByteArray outer;
    if (!plan.path.empty()) {
        outer.reserve(text.size() - (plan.end + 1 - plan.start) + placeholder.size());
        outer.append(view.first(plan.start)).append(placeholder).append(view.sliced(plan.end + 1));
    }
    const bool handOn = work && sameKeys(plan.path, work->path);
    if (handOn)
        work->begin(int(spans.size()));
    std::vector<QJsonDocument> parsed(spans.size());
    std::vector<char> sound(spans.size(), 0); // written by several threads: no bit packing
    // Each part copied, read and wiped on its own thread.
    const auto parse = [&](size_t i) {
        QJsonParseError error;
        {
            const Part bytes(text, spans[i].first, spans[i].second);
            parsed[i] = QJsonDocument::fromJson(bytes.bytes, &error);
        }
        sound[i] = error.error == QJsonParseError::NoError && parsed[i].isArray();
        if (sound[i] && handOn)
            work->each(int(i), parsed[i].array());
    };
    std::vector<std::thread> workers(spans.size());
    for (size_t i = 1; i < spans.size(); ++i) {
        try {
            workers[i] = std::thread(parse, i);
        } catch (const std::system_error &) {
            parse(i); // no thread to spare
        }
    }
    parse(0);
    QJsonParseError outerError{0, QJsonParseError::NoError};
    QJsonDocument top = plan.path.empty() ? QJsonDocument() : QJsonDocument::fromJson(outer, &outerError);
    VaultSecret::overwrite(outer);
    // Joined in order as the parts come: the first while the others are
    // still being read.
    QJsonArray whole;
    bool allSound = outerError.error == QJsonParseError::NoError;
    for (size_t i = 0; i < spans.size(); ++i) {
        if (workers[i].joinable())
            workers[i].join();
        allSound = allSound && sound[i];
        if (allSound) {
            const QJsonArray elements = parsed[i].array();
            parsed[i] = QJsonDocument();
            // The first part's array is taken over as it is: only the
            // others' elements are appended one by one.
            if (i == 0)
                whole = elements;
            else
                for (const auto &element : elements)
                    whole.append(element);
        }
        parsed[i] = QJsonDocument();
    }
    if (!allSound)
        return false;

    if (plan.path.empty()) {
        document = QJsonDocument(whole);
        return true;
    }
    const QJsonValue expected = QJsonDocument::fromJson('[' + placeholder + ']').array().at(0);
    QJsonValue root = top.isObject() ? QJsonValue(top.object()) : QJsonValue(top.array());
    top = QJsonDocument();
    if (!replaceAt(root, plan.path, 0, expected, whole))
        return false;
    document = root.isObject() ? QJsonDocument(root.toObject()) : QJsonDocument(root.toArray());
    return true;
}

} // namespace

PartWork::PartWork(QStringList path, Begin begin, Each each)
    : path(std::move(path))
    , begin(std::move(begin))
    , each(std::move(each))
    , outer(innermost)
{
    innermost = this;
}

PartWork::~PartWork()
{
    innermost = outer;
}

const PartWork *PartWork::current()
{
    return innermost;
}

QJsonDocument parse(const QByteArray &text, QJsonParseError *error, bool *inParts)
{
    const PartWork *work = PartWork::current();
    if (work)
        work->begin(0);
    QJsonDocument document;
    bool parted = false;
    const int threads = qMin(MostThreads, QThread::idealThreadCount());
    if (text.size() >= ParallelFrom && threads >= 2) {
        // The guess first: an opened vault's text is read once, by the parts'
        // parsers, instead of twice. Checked only by them, it costs a parse
        // in parts when wrong.
        Plan guessed;
        parted = guessPlan(text, threads, guessed) && parseInParts(text, guessed, threads, document, work);
        if (!parted && work)
            work->begin(0); // what the guess handed on belongs to no document returned
        Plan plan;
        if (!parted && planFor(text, plan))
            parted = parseInParts(text, plan, threads, document, work);
    }
    if (!parted && work)
        work->begin(0);
    if (inParts)
        *inParts = parted;
    if (parted) {
        if (error)
            *error = QJsonParseError{0, QJsonParseError::NoError};
        return document;
    }
    // Small, of another shape or not sound: read as one, which also gives
    // the parser's own error.
    return QJsonDocument::fromJson(text, error);
}

} // namespace VaultJson
