// The string class of the code base: CString holds UTF-16 (char16_t), CStringA
// narrow bytes. The operations follow the familiar MFC names and behaviour; positions
// and lengths are counted in code units of the string's own type.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mfc/CodePage.h"
#include "mfc/StringFormat.h"

// Keeps text in a std::basic_string and puts the MFC calls on top of it, with int positions and -1
// for a failed search. Each object owns its text in m_s: editing methods change it in place, while
// pieces and concatenations come back as new strings. A null pointer counts as empty text in
// construction, assignment, comparison and concatenation. Change of width and formatting are left
// to the mfc functions, reached through Convert and Run. GetBuffer opens the text for direct
// writing, and ReleaseBuffer must follow to settle the length again.
template <typename C>
class CStringT {
public:
    using XCHAR = C;
    using Std = std::basic_string<C>;
    using View = std::basic_string_view<C>;

    CStringT() = default;
    CStringT(const C* s) : m_s(s ? Std(s) : Std()) {}
    // Copies exactly n units, zeros included, so s must have that many readable; a null s or an n
    // of 0 or less gives empty text.
    CStringT(const C* s, int n) : m_s(s && n > 0 ? Std(s, static_cast<std::size_t>(n)) : Std()) {}
    CStringT(const Std& s) : m_s(s) {}
    CStringT(Std&& s) : m_s(std::move(s)) {}
    explicit CStringT(View v) : m_s(v) {}
    CStringT(C ch, int repeat) : m_s(repeat > 0 ? static_cast<std::size_t>(repeat) : 0, ch) {}

    // Conversion from the other character width, as UTF-8 with the lossless fallback.
    template <typename D, typename = std::enable_if_t<!std::is_same_v<D, C> &&
                                                      (std::is_same_v<D, char> || std::is_same_v<D, char16_t>)>>
    CStringT(const D* s) : m_s(Convert(s ? std::basic_string_view<D>(s) : std::basic_string_view<D>()))
    {
    }
    // The view carries the length, so zero units inside the other string reach the conversion; the
    // pointer constructor above stops at the first one.
    template <typename D, typename = std::enable_if_t<!std::is_same_v<D, C>>>
    explicit CStringT(const CStringT<D>& other) : m_s(Convert(other.view()))
    {
    }

    // Length, access, buffers.
    int GetLength() const { return static_cast<int>(m_s.size()); }
    bool IsEmpty() const { return m_s.empty(); }
    void Empty() { m_s.clear(); }
    // Not range-checked: i may run from 0 to GetLength(), where the terminating zero is read. A
    // negative i turns into a huge index.
    C GetAt(int i) const { return m_s[static_cast<std::size_t>(i)]; }
    // Here i must be below GetLength(), since the terminator may not be overwritten with another
    // unit.
    void SetAt(int i, C ch) { m_s[static_cast<std::size_t>(i)] = ch; }
    C operator[](int i) const { return GetAt(i); }
    const C* GetString() const { return m_s.c_str(); }
    // The pointer holds only until the string is next changed or destroyed.
    operator const C*() const { return m_s.c_str(); }
    const Std& str() const { return m_s; }
    Std& str() { return m_s; }
    View view() const { return View(m_s); }

    // Only ever lengthens the text, filling with zeros that ReleaseBuffer() can later find. With
    // "abc", GetBuffer(10) makes the length 10; after the caller writes the five units of "hello",
    // ReleaseBuffer() cuts it to 5. Until then GetLength() counts the filler too.
    C* GetBuffer(int minLength)
    {
        if (minLength > GetLength())
            m_s.resize(static_cast<std::size_t>(minLength));
        return m_s.data();
    }
    // Sets the length exactly, cutting longer text, so a caller that fills every unit needs no
    // ReleaseBuffer.
    C* GetBufferSetLength(int length)
    {
        m_s.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
        return m_s.data();
    }
    // Ends the string at newLength, or at its first zero unit when newLength is -1.
    void ReleaseBuffer(int newLength = -1)
    {
        // The terminator of c_str() bounds this scan even when the caller filled the whole buffer
        // without writing a zero.
        if (newLength < 0)
            newLength = static_cast<int>(std::char_traits<C>::length(m_s.c_str()));
        m_s.resize(static_cast<std::size_t>(newLength));
    }

    // Assignment and concatenation.
    CStringT& operator=(const C* s)
    {
        // The new text is built in full before the old is dropped, so s may point into this very
        // string.
        m_s = s ? Std(s) : Std();
        return *this;
    }
    CStringT& operator+=(const CStringT& s)
    {
        m_s += s.m_s;
        return *this;
    }
    CStringT& operator+=(const C* s)
    {
        if (s)
            m_s += s;
        return *this;
    }
    CStringT& operator+=(C ch)
    {
        m_s += ch;
        return *this;
    }
    friend CStringT operator+(const CStringT& a, const CStringT& b) { return CStringT(a.m_s + b.m_s); }
    friend CStringT operator+(const CStringT& a, const C* b) { return CStringT(a.m_s + (b ? b : EmptyText())); }
    friend CStringT operator+(const C* a, const CStringT& b) { return CStringT((a ? a : EmptyText()) + b.m_s); }
    friend CStringT operator+(const CStringT& a, C b) { return CStringT(a.m_s + b); }

    // Comparison: code-unit order, or with letters folded to lower case.
    int Compare(const C* s) const { return CompareUnits(view(), s ? View(s) : View()); }
    int CompareNoCase(const C* s) const { return CompareFolded(view(), s ? View(s) : View()); }
    friend bool operator==(const CStringT& a, const CStringT& b) { return a.m_s == b.m_s; }
    // b ends at its first zero while this string counts in full length, so a string with a zero
    // unit inside equals no pointer text.
    friend bool operator==(const CStringT& a, const C* b) { return a.view() == (b ? View(b) : View()); }
    friend bool operator!=(const CStringT& a, const CStringT& b) { return a.m_s != b.m_s; }
    friend bool operator!=(const CStringT& a, const C* b) { return !(a == b); }
    friend bool operator<(const CStringT& a, const CStringT& b) { return a.m_s < b.m_s; }

    // Pieces.
    CStringT Mid(int first) const { return Mid(first, GetLength()); }
    CStringT Mid(int first, int count) const
    {
        // The start is clamped first because the room left for count depends on it; otherwise the
        // upper bound below could be negative, which std::clamp does not allow. On "abcdef",
        // Mid(4, 10) becomes start 4, count 2 and gives "ef".
        first = std::clamp(first, 0, GetLength());
        count = std::clamp(count, 0, GetLength() - first);
        return CStringT(m_s.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(count)));
    }
    CStringT Left(int count) const { return Mid(0, count); }
    CStringT Right(int count) const
    {
        count = std::clamp(count, 0, GetLength());
        return Mid(GetLength() - count, count);
    }

    // Searching: positions, or -1.
    int Find(C ch, int start = 0) const { return Pos(m_s.find(ch, Start(start))); }
    // An empty s is found at start itself, as long as start is not past the end.
    int Find(const C* s, int start = 0) const { return s ? Pos(m_s.find(s, Start(start))) : -1; }
    int ReverseFind(C ch) const { return Pos(m_s.rfind(ch)); }
    int FindOneOf(const C* set) const { return set ? Pos(m_s.find_first_of(set)) : -1; }

    // Case, trimming, editing.
    CStringT& MakeLower()
    {
        for (auto& c : m_s)
            c = ToLower(c);
        return *this;
    }
    CStringT& MakeUpper()
    {
        for (auto& c : m_s)
            c = ToUpper(c);
        return *this;
    }
    CStringT& MakeReverse()
    {
        std::reverse(m_s.begin(), m_s.end());
        return *this;
    }
    CStringT& TrimLeft()
    {
        std::size_t i = 0;
        while (i < m_s.size() && IsSpace(m_s[i]))
            ++i;
        m_s.erase(0, i);
        return *this;
    }
    CStringT& TrimRight()
    {
        std::size_t n = m_s.size();
        while (n > 0 && IsSpace(m_s[n - 1]))
            --n;
        m_s.resize(n);
        return *this;
    }
    // The right end goes first, so that the erase at the left has fewer units to move.
    CStringT& Trim() { return TrimRight().TrimLeft(); }
    CStringT& TrimLeft(C ch)
    {
        std::size_t i = 0;
        while (i < m_s.size() && m_s[i] == ch)
            ++i;
        m_s.erase(0, i);
        return *this;
    }
    CStringT& TrimRight(C ch)
    {
        std::size_t n = m_s.size();
        while (n > 0 && m_s[n - 1] == ch)
            --n;
        m_s.resize(n);
        return *this;
    }
    CStringT& Trim(C ch) { return TrimRight(ch).TrimLeft(ch); }
    // Treats set as a collection of single units, not as a sequence; a null or empty set leaves
    // the text alone.
    CStringT& Trim(const C* set)
    {
        if (!set)
            return *this;
        const View v(set);
        std::size_t n = m_s.size();
        while (n > 0 && v.find(m_s[n - 1]) != View::npos)
            --n;
        m_s.resize(n);
        std::size_t i = 0;
        while (i < m_s.size() && v.find(m_s[i]) != View::npos)
            ++i;
        m_s.erase(0, i);
        return *this;
    }
    int Remove(C ch)
    {
        const auto before = m_s.size();
        // std::remove only moves the kept units forward; the erase then cuts off the leftover
        // tail.
        m_s.erase(std::remove(m_s.begin(), m_s.end(), ch), m_s.end());
        return static_cast<int>(before - m_s.size());
    }
    int Replace(C from, C to)
    {
        int n = 0;
        for (auto& c : m_s)
            if (c == from) {
                c = to;
                ++n;
            }
        return n;
    }
    int Replace(const C* from, const C* to)
    {
        // An empty search text matches at every position, so the loop below would never finish.
        if (!from || !*from)
            return 0;
        // Copies, because from and to may point into this string, whose buffer the replacements
        // can move.
        const Std f(from), t(to ? to : EmptyText());
        int n = 0;
        // The search resumes behind the inserted text, so a replacement is never replaced again:
        // "a" to "aa" in "aba" gives "aabaa" and the answer 2.
        for (std::size_t pos = m_s.find(f); pos != Std::npos; pos = m_s.find(f, pos + t.size())) {
            m_s.replace(pos, f.size(), t);
            ++n;
        }
        return n;
    }
    int Insert(int index, C ch)
    {
        m_s.insert(static_cast<std::size_t>(std::clamp(index, 0, GetLength())), 1, ch);
        return GetLength();
    }
    int Insert(int index, const C* s)
    {
        if (s)
            m_s.insert(static_cast<std::size_t>(std::clamp(index, 0, GetLength())), s);
        return GetLength();
    }
    int Delete(int index, int count = 1)
    {
        // An index outside the text changes nothing; a count reaching past the end removes up to
        // the end.
        if (index >= 0 && index < GetLength() && count > 0)
            m_s.erase(static_cast<std::size_t>(index), static_cast<std::size_t>(count));
        return GetLength();
    }

    // The next token after start, skipping leading delimiters; start becomes the
    // position after the token, or -1 (and the answer is empty) when none is left.
    CStringT Tokenize(const C* delimiters, int& start) const
    {
        if (start < 0 || !delimiters) {
            start = -1;
            return CStringT();
        }
        const View d(delimiters);
        std::size_t i = static_cast<std::size_t>(start);
        while (i < m_s.size() && d.find(m_s[i]) != View::npos)
            ++i;
        if (i >= m_s.size()) {
            start = -1;
            return CStringT();
        }
        std::size_t j = i;
        while (j < m_s.size() && d.find(m_s[j]) == View::npos)
            ++j;
        // Steps over one delimiter, or stays at the end so that the last token is still returned
        // before -1. For ",a,,b" split at ",", start goes 0, 3 (token "a"), 5 (token "b"), then
        // -1; no empty token appears between the two commas.
        start = static_cast<int>(j < m_s.size() ? j + 1 : j);
        return CStringT(m_s.substr(i, j - i));
    }

    template <typename... A>
    void Format(const C* fmt, const A&... args)
    {
        // The result is complete before m_s is replaced, so the string may be an argument of its
        // own Format.
        m_s = Run(fmt, {mfc::MakeFormatArg(args)...});
    }
    template <typename... A>
    void AppendFormat(const C* fmt, const A&... args)
    {
        m_s += Run(fmt, {mfc::MakeFormatArg(args)...});
    }

    // Lets a CString be passed to Format for %s and %S.
    mfc::FormatArg FormatArgument() const { return mfc::MakeFormatArg(m_s); }

    // Folds A to Z only; MakeLower and CompareNoCase therefore leave accented and other letters
    // distinct by case.
    static C ToLower(C c)
    {
        if (c >= C('A') && c <= C('Z'))
            return static_cast<C>(c + 32);
        return c;
    }
    static C ToUpper(C c)
    {
        if (c >= C('a') && c <= C('z'))
            return static_cast<C>(c - 32);
        return c;
    }

private:
    static const C* EmptyText()
    {
        static const C empty[1] = {0};
        return empty;
    }
    // Space and the units 9 to 13 (tab to carriage return); a no-break space is not trimmed.
    static bool IsSpace(C c) { return c == C(' ') || (c >= C('\t') && c <= C('\r')); }
    static std::size_t Start(int start) { return start < 0 ? 0 : static_cast<std::size_t>(start); }
    static int Pos(std::size_t p) { return p == Std::npos ? -1 : static_cast<int>(p); }
    static int CompareUnits(View a, View b)
    {
        // Only the sign of compare is defined, so it is reduced to -1, 0 or 1.
        const int r = a.compare(b);
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    static int CompareFolded(View a, View b)
    {
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            const auto x = ToLower(a[i]), y = ToLower(b[i]);
            if (x != y)
                return x < y ? -1 : 1;
        }
        // All shared positions matched, so the shorter text sorts first: "ab" against "ABC" gives
        // -1.
        return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
    }
    static Std Run(const C* fmt, const std::vector<mfc::FormatArg>& args)
    {
        if constexpr (std::is_same_v<C, char16_t>)
            return mfc::FormatWide(fmt, args);
        else
            return mfc::FormatNarrow(fmt, args);
    }
    template <typename D>
    static Std Convert(std::basic_string_view<D> v)
    {
        if constexpr (std::is_same_v<C, char16_t>)
            return mfc::BytesToWide(v.data(), v.size(), CP_ACP);
        else
            return mfc::WideToBytes(v.data(), v.size(), CP_ACP);
    }

    Std m_s;
};

using CString = CStringT<char16_t>;
using CStringW = CString;
using CStringA = CStringT<char>;

// A string literal of UTF-16 units, written as u"..." in the code.
