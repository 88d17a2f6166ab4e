// JSON text exactly as the desktop's Qt writes it in compact form: object
// members in ascending UTF-16 order, strings escaped as JSON.stringify does,
// and numbers as Qt prints them (an integral value that a 64-bit integer
// holds in full, otherwise the shorter of the decimal and the exponent form,
// the decimal one on a tie). The merge hashes this text into conflict ids.
// An integer beyond 2^53 is known here only as the nearest double: it comes
// out as the digits JSON.stringify gives it, which is what Qt read when the
// phone wrote it.

export function compact(value) {
    if (value === null || typeof value === "boolean")
        return String(value);
    if (typeof value === "number")
        return qtNumber(value);
    if (typeof value === "string")
        return JSON.stringify(value);
    if (Array.isArray(value))
        return `[${value.map(compact).join(",")}]`;
    const keys = Object.keys(value).sort(byCodeUnits);
    return `{${keys.map((key) => `${JSON.stringify(key)}:${compact(value[key])}`).join(",")}}`;
}

export function byCodeUnits(a, b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

const INT64_LIMIT = 2 ** 63;

export function qtNumber(number) {
    if (!Number.isFinite(number))
        return "null";
    if (Number.isInteger(number) && number >= -INT64_LIMIT && number < INT64_LIMIT) {
        // Read by Qt as a 64-bit integer when the digits fit one, else as a
        // double, which it writes exactly.
        const digits = String(number + 0); // no "-0"
        const exact = BigInt(digits);
        return exact >= -(2n ** 63n) && exact < 2n ** 63n ? digits : BigInt(number).toString();
    }

    const sign = number < 0 ? "-" : "";
    const [mantissa, exponentText] = Math.abs(number).toExponential().split("e");
    const digits = mantissa.replace(".", "");
    const exponent = Number(exponentText);
    const point = exponent + 1;
    let decimal;
    if (point <= 0)
        decimal = `0.${"0".repeat(-point)}${digits}`;
    else if (point >= digits.length)
        decimal = digits + "0".repeat(point - digits.length);
    else
        decimal = `${digits.slice(0, point)}.${digits.slice(point)}`;
    const magnitude = String(Math.abs(exponent)).padStart(2, "0");
    const scientific = `${mantissa}e${exponent < 0 ? "-" : "+"}${magnitude}`;
    return sign + (decimal.length <= scientific.length ? decimal : scientific);
}
