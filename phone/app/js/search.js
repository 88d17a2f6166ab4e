// The desktop's search folding: accents come apart from their letters and
// go, then case folds; a record is found when its title, user name and
// address, joined by spaces, contain the folded text.
export function fold(text) {
    // Plain ASCII needs only lower case, and a list folds every record.
    if (/^[\x00-\x7f]*$/.test(text))
        return text.toLowerCase();
    return text.normalize("NFKD").replace(/\p{Mn}/gu, "").toLowerCase().replace(/ς/g, "σ");
}

const textOf = (record, name) => (typeof record[name] === "string" ? record[name] : "");

export function haystack(record) {
    return `${fold(textOf(record, "title"))} ${fold(textOf(record, "username"))} ${fold(textOf(record, "url"))}`;
}

export function matches(hay, needle) {
    return needle === "" || hay.includes(needle);
}
