/*
 * Manipulates path strings: joining, in-place canonicalisation, relative paths, component and
 * extension extraction, and tests of how two paths relate. Readers accept both '/' and '\' as
 * separators, and ':' after a drive or, in some functions, anywhere. Writers insert
 * gen_path_separator, the one piece of shared state, which gen_set_path_separator sets.
 * gen_path_join and gen_path_derive pass their results through gen_path_canonicalize, which
 * collapses empty, "." and resolvable ".." components. gen_path_relative strips shared directories
 * with gen_path_common_prefix, then uses gen_path_depth to count how many ".." steps the rest of
 * the base needs.
 */
#include "shared/gen_path.h"

#include <cctype>
#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_host.h"
#include "shared/gen_string.h"

// Separator written by gen_path_join, gen_path_derive and converting canonicalisation;
// gen_set_path_separator only ever stores '/' or '\'.
char gen_path_separator = '/';

namespace {

inline bool is_sep(char c)
{
    return c == '/' || c == '\\';
}
inline bool is_sep_or_colon(char c)
{
    return c == '/' || c == '\\' || c == ':';
}
inline bool is_slash_or_dot(char c)
{
    return c == '/' || c == '.';
}
inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}
// ASCII-only folding, so bytes outside A..Z, non-ASCII ones included, must match exactly in the
// case-insensitive comparisons.
inline char fold_case(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

void release(const void* p)
{
    gen_free_hook(const_cast<void*>(p));
}

// Deletes n characters at position at, moving the rest (terminator
// included) left over them.
void erase(char* s, size_t at, size_t n)
{
    // memmove because the ranges overlap; the +1 carries the terminator along.
    memmove(s + at, s + at + n, strlen(s + at + n) + 1);
}

// Holds a '/', a backslash or a ':' anywhere.
bool has_sep_or_colon(const char* s)
{
    for (; *s; ++s)
        if (is_sep_or_colon(*s)) return true;
    return false;
}

// Length of the common beginning of a and b, ASCII case ignored.
size_t common_length(const char* a, const char* b)
{
    size_t i = 0;
    while (a[i] && b[i] && fold_case(a[i]) == fold_case(b[i])) ++i;
    return i;
}

// path begins with directory, ASCII case ignored.
bool begins_with(const char* path, const char* directory, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        if (!path[i] || fold_case(path[i]) != fold_case(directory[i])) return false;
    return true;
}

// Room for len characters plus the terminator, which the caller writes.
char* new_string(size_t len)
{
    return static_cast<char*>(gen_alloc_hook(len + 1, 1));
}

// After gen_path_common_prefix strips the shared leading directories, one ".." is prepended per
// remaining base component. Example: base "/a/b" and path "/a/c/d" leave "b" and "c/d"; depth 1
// gives "../c/d". Null when nothing is shared, when climbing is needed and max_up is 0 or below
// the depth (a negative max_up forbids every climb), or when the base remainder counts as
// absolute.
char* relative_once(const char* base, const char* path, int32_t max_up)
{
    const char* b = base;
    const char* p = path;
    if (!gen_path_common_prefix(&b, &p)) return nullptr;
    // Base fully consumed: path lies inside it, and an identical path gives ".".
    if (!*b) return gen_strdup(*p ? p : ".");
    if (max_up == 0) return nullptr;
    int32_t depth = gen_path_depth(b);
    if (depth > max_up || gen_path_is_absolute(b)) return nullptr;
    if (depth == 1) return gen_path_join("..", p);
    if (depth == 2) return gen_path_join("../..", p);
    // Depth 3 and up: start from "../rest" and prepend one more ".." per extra level, releasing
    // each intermediate string.
    char* r = gen_path_join("..", p);
    for (int32_t i = 1; i < depth; ++i) {
        char* up = gen_path_join("..", r);
        release(r);
        r = up;
    }
    return r;
}

}  // namespace

char gen_set_path_separator(char c)
{
    // A rejected character is still returned, so the result does not show whether the setting
    // changed.
    if (c == '/' || c == '\\') gen_path_separator = c;
    return c;
}

int gen_is_path_separator(int c)
{
    // Both kinds count, whatever gen_path_separator is set to.
    return (c == '/' || c == '\\') ? 1 : 0;
}

// ---- Joining ----------------------------------------------------------------

char* gen_path_join(const char* directory, const char* name)
{
    // An absolute name replaces the directory, except names starting with '~', which
    // gen_path_is_absolute accepts but which are appended here like relative names.
    if (name && name[0] != '~' && gen_path_is_absolute(name)) return gen_strdup(name);
    // Without a directory the name is copied without canonicalisation.
    if (!directory || !*directory) return gen_strdup(name);
    // directory is non-empty here, so the index is valid.
    char last = directory[strlen(directory) - 1];
    // A separator is inserted only when the name is non-empty and the directory does not already
    // end in one.
    char* r = (!name || !*name || is_sep(last)) ? gen_strcat2(directory, name)
                                                : gen_strjoin_char(directory, gen_path_separator, name);
    // Example: "a/b" and "../c" give "a/b/../c", which canonicalises to "a/c".
    gen_path_canonicalize_slashes(r);
    // Canonicalisation can empty the result, as "a" joined with ".." does, so "." stands in for
    // it.
    if (r && !*r) {
        release(r);
        return gen_strdup(".");
    }
    return r;
}

char* gen_path_join_alt(const char* directory, const char* name)
{
    return gen_path_join(directory, name);
}

// Takes ownership of directory and releases it after joining, so chained joins need no
// temporaries.
char* gen_path_join_free(char* directory, const char* name)
{
    char* r = gen_path_join(directory, name);
    if (directory) release(directory);
    return r;
}

// Unlike gen_path_join, an empty side returns the other unchanged, and an absolute name, "~" and
// "~/" forms included, is copied without canonicalisation.
char* gen_path_join_if_relative(const char* directory, const char* name)
{
    if (!name || !*name) return gen_strdup(directory);
    if (!directory || !*directory) return gen_strdup(name);
    if (gen_path_is_absolute(name)) return gen_strdup(name);
    return gen_path_join(directory, name);
}

char* gen_path_join_if_relative_free(char* directory, const char* name)
{
    char* r = gen_path_join_if_relative(directory, name);
    if (directory) release(directory);
    return r;
}

char* gen_path_join_if_relative3(const char* a, const char* b, const char* c)
{
    return gen_path_join_if_relative_free(gen_path_join_if_relative(a, b), c);
}

char* gen_path_join3(const char* a, const char* b, const char* c)
{
    // The first two parts join under gen_path_join_if_relative rules and the last under
    // gen_path_join rules, so a '~' last part is appended.
    return gen_path_join_free(gen_path_join_if_relative(a, b), c);
}

char* gen_path_join4(const char* a, const char* b, const char* c, const char* d)
{
    return gen_path_join_free(gen_path_join_if_relative3(a, b, c), d);
}

// ---- Canonicalisation ----------------------------------------------------------

void gen_path_canonicalize(char* path, int convert)
{
    // Rewrites in place and never lengthens the text. With convert, backslashes become '/', a
    // share or drive root is protected, and '/' finally becomes gen_path_separator; without it
    // only '/' separates and backslashes are ordinary characters.
    if (!path) return;
    // The root: a share "//server" or a drive "X:" (only with convert).
    size_t root = 0;
    if (convert) {
        for (char* q = path; *q; ++q)
            if (*q == '\\') *q = '/';
        if (path[0] == '/' && path[1] == '/') {
            const char* s = strchr(path + 2, '/');
            // The root spans "//server" up to the next '/', or the whole text when there is none.
            root = s ? size_t(s - path) : strlen(path);
        } else if (isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
            // Drive letters are upper-cased, so "c:\x" becomes "C:/x".
            path[0] = char(toupper(static_cast<unsigned char>(path[0])));
            root = 2;
        }
    }
    size_t p = root;
    if (path[p] == '/') ++p;  // one leading separator stays with the root

    size_t scan = p;
    if (path[p] == '.' && path[p + 1] == '/') ++scan;  // a leading "./" stays
    bool work = false;
    // A rewrite is needed only when two of '/' and '.' stand side by side ("//", "/.", "./",
    // ".."); otherwise even a trailing '/' is kept.
    for (size_t i = scan; path[i] && path[i + 1]; ++i) {
        if (is_slash_or_dot(path[i]) && is_slash_or_dot(path[i + 1])) {
            work = true;
            break;
        }
    }
    if (work) {
        size_t len = strlen(path);
        // A trailing '/' present on entry survives; one left behind by erasures, as "a/b/.."
        // leaves "a/", is removed below.
        bool keep_trailing = len - p > 1 && path[len - 1] == '/';
        const size_t b = p;
        // Each pass examines the component at p; after any erasure p restarts from b, so newly
        // adjacent pieces such as "a//c" are looked at again.
        while (path[p]) {
            const char* slash = strchr(path + p, '/');
            if (!slash) break;
            size_t s = size_t(slash - path);
            size_t t = s + 1;
            auto ends_component = [&](size_t at) { return path[at] == '\0' || path[at] == '/'; };
            if (s == p) {
                erase(path, p, 1);  // an empty component
                p = b;
            } else if (path[t] == '.' && ends_component(t + 1)) {
                erase(path, s, 2);  // "/."
            } else if (strncmp(path + p, "../", 3) == 0) {
                p = t;  // a ".." that cannot be resolved stays
            } else if (strncmp(path + p, "./..", 4) == 0 && ends_component(p + 4)) {
                erase(path, p, 2);
                p = b;
            } else if (path[t] == '.' && path[t + 1] == '.' && ends_component(t + 2)) {
                erase(path, p, t + 2 - p);  // "component/.."
                p = b;
            } else {
                p = t;
            }
        }
        // A rooted path never climbs above its root.
        if (path[root] == '/') {
            // Example: "/../x" becomes "/x" and "/.." becomes "/".
            while (path[root + 1] == '.' && path[root + 2] == '.') {
                if (path[root + 3] == '\0') {
                    path[root + 1] = '\0';
                } else if (path[root + 3] == '/') {
                    erase(path, root + 1, 3);
                } else {
                    break;
                }
            }
        }
        if (!keep_trailing) {
            size_t rest = strlen(path + b);
            // Only a '/' after b is removed, so a bare root "/" or "C:/" stays intact.
            if (rest > 1 && path[b + rest - 1] == '/') path[b + rest - 1] = '\0';
        }
    }
    // Converted last, so the rewriting above only ever sees '/'.
    if (convert && gen_path_separator != '/')
        for (char* q = path; *q; ++q)
            if (*q == '/') *q = gen_path_separator;
}

void gen_path_canonicalize_slashes(char* path)
{
    gen_path_canonicalize(path, 1);
}
void gen_path_normalize(char* path)
{
    gen_path_canonicalize(path, 1);
}
void gen_path_canonicalize_plain(char* path)
{
    gen_path_canonicalize(path, 0);
}

// ---- Relative paths and comparison ---------------------------------------------

int gen_path_common_prefix(const char** base, const char** path)
{
    // Advances *base and *path past their shared leading directories, ignoring ASCII case and
    // treating '\' as '/'. Returns 0 and leaves both untouched unless both are absolute and share
    // at least one whole directory.
    const char* b = *base;
    const char* p = *path;
    if (!gen_path_is_absolute(b) || !gen_path_is_absolute(p)) return 0;
    auto fold = [](char c) { return c == '\\' ? '/' : fold_case(c); };
    const char* rb = b;
    const char* rp = p;
    size_t i = 0;
    while (b[i] && p[i] && fold(b[i]) == fold(p[i])) {
        // Records the point after each shared separator except one at the first character, so a
        // lone shared root does not count: "/x" and "/y" give 0.
        if (fold(b[i]) == '/' && rb != b + i) {
            rb = b + i + 1;
            rp = p + i + 1;
        }
        ++i;
    }
    // A full match, or one side ending exactly at the other's separator, counts as a whole
    // component: "C:\a" and "c:/a/b" leave "" and "b", while "/ab" and "/abc" give 0.
    if (!b[i] && !p[i]) {
        rb = b + i;
        rp = p + i;
    } else if (!b[i] && fold(p[i]) == '/') {
        rb = b + i;
        rp = p + i + 1;
    } else if (fold(b[i]) == '/' && !p[i]) {
        rb = b + i + 1;
        rp = p + i;
    }
    if (rb == b && rp == p) return 0;
    *base = rb;
    *path = rp;
    return 1;
}

int32_t gen_path_depth(const char* path)
{
    // Separators are counted, plus one for a relative start, minus a trailing separator when the
    // count is at least two: "a/b" and "a/b/" give 2, "/a" and "/" give 1.
    if (!path || !*path) return 0;
    int32_t n = 0;
    size_t len = 0;
    for (; path[len]; ++len)
        if (is_sep(path[len])) ++n;
    if (!is_sep(path[0])) ++n;
    if (n >= 2 && is_sep(path[len - 1])) --n;
    return n;
}

char* gen_path_relative(const char* base, const char* path, int full_path, int32_t max_up)
{
    if (!base || !path) return nullptr;
    char* r = relative_once(base, path, max_up);
    // The direct attempt stands when it succeeds or full_path is clear; otherwise both names go
    // through gen_getfullpathname and the attempt is repeated on those strings.
    if (r || !full_path) return r;
    char* full_base = gen_getfullpathname(base);
    char* full = gen_getfullpathname(path);
    if (full_base && full) r = relative_once(full_base, full, max_up);
    if (full_base) release(full_base);
    if (full) release(full);
    return r;
}

int gen_path_has_suffix(const char* path, const char* tail, int exact)
{
    // Matches only at a separator boundary. For "/home/u/src/a.c" and "src/a.c", the tail gains a
    // leading separator, becoming "/src/a.c", and equals the path's last eight characters, giving
    // 1. "/home/u/xsrc/a.c" gives 0.
    if (!path || !tail) return 0;
    char* cp = gen_strdup(path);
    char* ct = gen_strdup(tail);
    const char sep_text[2] = {gen_path_separator, '\0'};
    int result = 0;
    // At most two rounds: each prepends a separator to one copy.
    for (int round = 0; round < 3; ++round) {
        gen_path_canonicalize_slashes(cp);
        gen_path_canonicalize_slashes(ct);
        if (cp[0] == gen_path_separator && ct[0] == gen_path_separator) {
            const char* t = ct;
            for (;;) {
                // Canonicalisation can leave "/./" after a prepended separator, so "/./x" is
                // compared as "/x".
                if (t[0] == gen_path_separator && t[1] == '.' && t[2] == gen_path_separator)
                    t += 2;
                else if (t[0] == gen_path_separator && t[1] == '.' && t[2] == '.' &&
                         t[3] == gen_path_separator)
                    t += 3;
                else
                    break;
            }
            size_t lp = strlen(cp);
            size_t lt = strlen(t);
            // A tail longer than the path cannot match (and must not be
            // compared before the path's first byte).
            if (lt <= lp) {
                const char* end = cp + (lp - lt);
                // exact picks strcmp; otherwise gen_strequal decides.
                result = exact ? (strcmp(end, t) == 0) : gen_strequal(end, t);
            }
            break;
        }
        // The copy lacking a leading separator, the path first, gets one and the round repeats.
        char*& missing = cp[0] != gen_path_separator ? cp : ct;
        char* with = gen_strcat2(sep_text, missing);
        release(missing);
        missing = with;
    }
    release(cp);
    release(ct);
    return result ? 1 : 0;
}

int gen_path_equal(const char* a, const char* b)
{
    return gen_strequal(a, b);
}

// ---- Absolute tests ----------------------------------------------------------------

int gen_path_is_absolute(const char* path)
{
    if (!path || !*path) return 0;
    // Absolute means a leading separator, any character followed by ':' ("1:x" too), or "~" alone
    // or followed by a separator; "~user" is not.
    if (is_sep(path[0]) || path[1] == ':') return 1;
    return (path[0] == '~' && (path[1] == '\0' || is_sep(path[1]))) ? 1 : 0;
}

int gen_is_absolute(const char* path)
{
    return gen_path_is_absolute(path);
}
int gen_is_absolute_path(const char* path)
{
    return gen_path_is_absolute(path);
}

int gen_path_is_absolute_tilde(const char* path)
{
    if (!path || !*path) return 0;
    // Any leading '~' counts here, "~user" included.
    return (path[0] == '~' || gen_path_is_absolute(path)) ? 1 : 0;
}

// ---- Components ------------------------------------------------------------------------

char* gen_dirname(const char* path)
{
    if (!path) return nullptr;
    const char* cut = nullptr;
    for (const char* q = path; *q; ++q)
        if (is_sep_or_colon(*q)) cut = q;
    if (!cut) return nullptr;
    size_t k = size_t(cut - path);
    // The separator stays when it is first or belongs to a drive: "/a" gives "/", "C:/a" gives
    // "C:/", "C:a" gives "C:", "a/b" gives "a". Without any separator or ':' the result is null.
    bool keep = k == 0 || *cut == ':' || path[k - 1] == ':';
    return gen_strndup(path, int64_t(keep ? k + 1 : k));
}

char* gen_path_dirname(const char* path)
{
    return gen_dirname(path);
}

const char* gen_basename(const char* path)
{
    if (!path) return nullptr;
    const char* after = nullptr;
    for (const char* q = path; *q; ++q)
        if (is_sep(*q)) after = q + 1;
    // A trailing separator gives an empty name.
    if (after) return after;
    // Only a letter drive is skipped when no separator exists: "C:x" gives "x", but "host:x" comes
    // back whole, unlike gen_basename_ptr.
    if (isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') return path + 2;
    return path;
}

char* gen_basename(char* path)
{
    return const_cast<char*>(gen_basename(static_cast<const char*>(path)));
}

const char* gen_basename_ptr(const char* path)
{
    if (!path) return nullptr;
    const char* after = path;
    // Cuts after the last separator or any ':', so "host:x" gives "x".
    for (const char* q = path; *q; ++q)
        if (is_sep_or_colon(*q)) after = q + 1;
    return after;
}

char* gen_basename_ptr(char* path)
{
    return const_cast<char*>(gen_basename_ptr(static_cast<const char*>(path)));
}

const char* gen_basename_colon(const char* path)
{
    return gen_basename_ptr(path);
}

int gen_path_is_bare_name(const char* path)
{
    // Bare means no separator and no letter-drive prefix; a ':' elsewhere passes here but not in
    // gen_path_is_bare_name_colon.
    return (path && *path && gen_basename(path) == path) ? 1 : 0;
}

int gen_path_is_bare_name_colon(const char* path)
{
    return (path && *path && !has_sep_or_colon(path)) ? 1 : 0;
}

int gen_path_is_bare_name2(const char* path)
{
    return gen_path_is_bare_name_colon(path);
}

int gen_basename_equals(const char* path, const char* name)
{
    const char* b = gen_basename(path);
    // An empty basename, as for "a/", never matches; the comparison is case-sensitive.
    return (b && *b && name && strcmp(b, name) == 0) ? 1 : 0;
}

char* gen_path_first_component(const char* path)
{
    if (!path) return nullptr;
    while (is_sep(*path)) ++path;
    const char* end = path;
    while (*end && !is_sep(*end) && *end != ':') ++end;
    // Leading separators are skipped and a ':' ends the component and stays in it: "/usr/bin"
    // gives "usr", "C:/x" gives "C:", "" gives an empty string.
    if (*end == ':') ++end;
    return gen_strndup(path, int64_t(end - path));
}

const char* gen_path_first_component_end(const char* path)
{
    if (!path) return nullptr;
    const char* last_leading = nullptr;
    while (is_sep(*path)) last_leading = path++;
    for (const char* q = path; *q; ++q) {
        if (is_sep(*q)) return q;
        if (*q == ':') return q + 1;
    }
    // Reached when no separator or ':' follows the first component: "/usr" points at its leading
    // '/', "usr" gives null, while "a/b" returned its '/' above.
    return last_leading;
}

// ---- Directory relations ---------------------------------------------------------------

int gen_path_same_dir(const char* a, const char* b)
{
    if (!a || !b) return 0;
    size_t n = common_length(a, b);
    // "src/a.c" and "src/b.c" give 1, as do "a.c" and "b.c"; "src/a" and "srcx/b" give 0, since
    // "/a" remains after "src".
    return (!has_sep_or_colon(a + n) && !has_sep_or_colon(b + n)) ? 1 : 0;
}

int gen_path_is_direct_child(const char* directory, const char* path)
{
    if (!directory || !path) return 0;
    size_t len = strlen(directory);
    if (!begins_with(path, directory, len)) return 0;
    const char* rest = path + len;
    // An empty directory, or one ending in a separator, needs no separator at the join; otherwise
    // one must follow, so "ab/x" is not a child of "a". The rest must be one name: "a" and "a/b/c"
    // give 0.
    if (len == 0 || is_sep(directory[len - 1])) {
        while (is_sep(*rest)) ++rest;
        return has_sep_or_colon(rest) ? 0 : 1;
    }
    if (!is_sep(*rest)) return 0;
    while (is_sep(*rest)) ++rest;
    return has_sep_or_colon(rest) ? 0 : 1;
}

int gen_path_is_under(const char* directory, const char* path)
{
    if (!directory || !path) return 0;
    size_t len = strlen(directory);
    if (!begins_with(path, directory, len)) return 0;
    // Any depth counts, but the boundary must be a separator: "a/bc" is not under "a/b", "a" is
    // not under itself, and an empty directory matches only paths starting with a separator.
    return (is_sep(path[len]) || (len > 0 && is_sep(directory[len - 1]))) ? 1 : 0;
}

// ---- Extensions and derived names ----------------------------------------------------

const char* gen_get_extension(const char* path)
{
    if (!path) return nullptr;
    const char* dot = strrchr(gen_basename(path), '.');
    if (!dot) return nullptr;
    const char* ext = dot + 1;
    // Points into path after the basename's last '.', or is null without one. Only a digit
    // extension whose '.' lies at offset 4 or later is examined further.
    if (!is_digit(*ext) || ext - path < 5) return ext;
    // A numeric version at the end ("lib.so.1", "lib.so.1.2"), read
    // backward; the index never goes below the path's start.
    ptrdiff_t i = ptrdiff_t(strlen(path)) - 1;
    if (!is_digit(path[i])) return ext;
    while (i > 3 && is_digit(path[i])) --i;
    if (path[i] != '.') return ext;
    --i;
    if (is_digit(path[i])) {
        while (i > 3 && is_digit(path[i])) --i;
        if (path[i] != '.') return ext;
        --i;
    }
    i -= 2;
    if (i < 0) return ext;
    // Example: "libz.so.1.2" backs over "2" and "1", lands on the 'o' and steps back two to ".so",
    // so the literal "so", not part of path, is returned; at most two numeric groups are passed
    // over.
    if (path[i] == '.' && path[i + 1] == 's' && path[i + 2] == 'o') return "so";
    if (path[i] == '.' && path[i + 1] == 's' && path[i + 2] == 'a') return "sa";
    return ext;
}

int gen_has_extension(const char* path, const char* extension)
{
    const char* ext = gen_get_extension(path);
    if (!ext) return 0;
    // A null extension only asks whether any extension exists; a leading '.' on the given one is
    // ignored, and "lib.so.1" counts as "so".
    if (!extension) return 1;
    if (*extension == '.') ++extension;
    return gen_strequal(ext, extension) ? 1 : 0;
}

int gen_path_has_extension(const char* path, const char* extension)
{
    return gen_has_extension(path, extension);
}

char* gen_replace_extension(const char* file_name, const char* extension)
{
    if (extension && *extension == '.') ++extension;
    if (!file_name) return gen_strdup(extension);
    char* copy = gen_strdup(file_name);
    // Only a '.' within the basename is cut: "dir.v/a.tar.gz" with "zip" gives "dir.v/a.tar.zip".
    // A null extension just strips, and a null name gives the extension without its dot.
    if (char* dot = strrchr(gen_basename(copy), '.')) *dot = '\0';
    if (!extension) return copy;
    char* r = gen_strcat3(copy, ".", extension);
    release(copy);
    return r;
}

char* gen_add_extension(const char* file_name, const char* extension)
{
    if (extension && *extension == '.') ++extension;
    if (!file_name) return gen_strdup(extension);
    if (!extension) return gen_strdup(file_name);
    // Nothing is removed: "a.c" with "o" gives "a.c.o".
    return gen_strcat3(file_name, ".", extension);
}

char* gen_basename_replace_extension(const char* path, const char* extension)
{
    return gen_replace_extension(gen_basename(path), extension);
}

int64_t gen_stem_length(const char* name)
{
    if (!name) return 0;
    // Searches the whole argument, so callers pass a basename; ".bashrc" has stem length 0.
    const char* dot = strrchr(name, '.');
    return dot ? int64_t(dot - name) : int64_t(strlen(name));
}

int gen_same_stem(const char* a, const char* b)
{
    const char* ba = gen_basename(a);
    const char* bb = gen_basename(b);
    if (!ba || !bb) return 0;
    int64_t la = gen_stem_length(ba);
    // Stems compare byte for byte: "src/a.c" and "inc/a.h" give 1.
    return (la == gen_stem_length(bb) && memcmp(ba, bb, size_t(la)) == 0) ? 1 : 0;
}

char* gen_path_derive(const char* directory, const char* file_name, const char* suffix, const char* extension)
{
    const char* base = gen_basename(file_name);
    // Without a file name the extension is joined as given, its leading '.' not yet stripped.
    if (!base) return gen_path_join(directory, extension);
    if (extension && *extension == '.') ++extension;
    size_t stem = size_t(gen_stem_length(base));
    size_t dir_len = directory ? strlen(directory) : 0;
    size_t suffix_len = suffix ? strlen(suffix) : 0;
    size_t ext_len = extension ? strlen(extension) + 1 : 0;
    // Directory, its separator, stem, suffix, and "." plus extension; new_string adds the
    // terminator. "out", "src/main.c", "_test", ".o" give "out/main_test.o": 3 + 1 + 4 + 5 + 2 =
    // 15 characters.
    char* r = new_string(dir_len + (dir_len ? 1 : 0) + stem + suffix_len + ext_len);
    char* q = r;
    if (dir_len) {
        memcpy(q, directory, dir_len);
        q += dir_len;
        *q++ = gen_path_separator;
    }
    memcpy(q, base, stem);
    q += stem;
    if (suffix_len) {
        memcpy(q, suffix, suffix_len);
        q += suffix_len;
    }
    if (extension) {
        *q++ = '.';
        memcpy(q, extension, ext_len - 1);
        q += ext_len - 1;
    }
    *q = '\0';
    // Any non-null directory, even an empty one, leads to canonicalisation.
    if (directory) gen_path_canonicalize_slashes(r);
    return r;
}
