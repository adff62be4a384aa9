// The pre-tokenizer expressions of every pre type; most are run by the hand-written splitters.
#include "vomba-vocab.h"

// Returns at least one expression for any number, in the order pushed. Where an expression has
// alternatives, the earlier one wins at a given position, so their order is part of the result.
std::vector<std::string> vomba_vocab_pre_type_exprs(int32_t pre_type, bool & byte_encode) {
    std::vector<std::string> e;
    // Set on each call, so the caller's earlier value does not matter; only 50, 51 and 53 turn it
    // off.
    byte_encode = true;
    switch (pre_type) {
        case 1:
        case 13:
        case 14:
        case 17:
            // Contractions come first, so "it's" gives "it" and "'s". Digits go in threes from the
            // left: "12345" gives "123" and "45". \s+(?!\S) stops one short of a word, which lets
            // the last space join the word after it.
            e.push_back("(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+");
            break;
        case 2:
            // Here the compiler puts the real CR and LF characters into the class; "\\r\\n"
            // elsewhere leaves the escape to the regex engine. Both match the same.
            e.push_back("[\r\n]");
            e.push_back("\\s?[A-Za-z\u00B5\u00C0-\u00D6\u00D8-\u00F6\u00F8-\u01BA\u01BC-\u01BF\u01C4-\u0293\u0295-\u02AF\u0370-\u0373\u0376\u0377\u037B-\u037D\u037F\u0386\u0388-\u038A\u038C\u038E-\u03A1\u03A3-\u03F5\u03F7-\u0481\u048A-\u052F\u0531-\u0556\u10A0-\u10C5\u13A0-\u13F5\u13F8-\u13FD\u1C90-\u1CBA\u1CBD-\u1CBF\u1D00-\u1D2B\u1D6B-\u1D77\u1D79-\u1D9A\u1E00-\u1F15\u1F18-\u1F1D\u1F20-\u1F45\u1F48-\u1F4D\u1F50-\u1F57\u1F59\u1F5B\u1F5D\u1F5F-\u1F7D\u1F80-\u1FB4\u1FB6-\u1FBC\u1FBE\u1FC2-\u1FC4\u1FC6-\u1FCC\u1FD0-\u1FD3\u1FD6-\u1FDB\u1FE0-\u1FEC\u1FF2-\u1FF4\u1FF6-\u1FFC\u2102\u2107\u210A-\u2113\u2115\u2119-\u211D\u2124\u2126\u2128\u212A-\u212D\u212F-\u2134\u2139\u213C-\u213F\u2145-\u2149\u214E\u2183\u2184\u2C00-\u2C7B\u2C7E-\u2CE4\u2CEB-\u2CEE\u2CF2\u2CF3\uA640-\uA66D\uA680-\uA69B\uA722-\uA76F\uA771-\uA787\uA78B-\uA78E\uAB70-\uABBF\uFB00-\uFB06\uFB13-\uFB17\uFF21-\uFF3A\uFF41-\uFF5A\U00010400-\U0001044F\U000104B0-\U000104D3\U000104D8-\U000104FB\U00010C80-\U00010CB2\U00010CC0-\U00010CF2\U000118A0-\U000118DF\U0001E900-\U0001E943]+");
            e.push_back("\\s?[!-/:-~\uFF01-\uFF0F\uFF1A-\uFF5E\u2018-\u201F\u3000-\u3002]+");
            e.push_back("\\s+$");
            // The first two ranges meet at U+4E00, so together they cover U+0800 to U+9FA5.
            e.push_back("[\u4E00-\u9FA5\u0800-\u4E00\uAC00-\uD7FF]+");
            e.push_back("\\p{N}+");
            break;
        case 3:
            e.push_back("[\r\n]");
            e.push_back("\\s?\\p{L}+");
            e.push_back("\\s?\\p{P}+");
            e.push_back("[\u4E00-\u9FA5\u0800-\u4E00\uAC00-\uD7FF]+");
            // One digit per match, so "2024" gives four, where the + in case 2 gives one.
            e.push_back("\\p{N}");
            break;
        case 4:
            e.push_back("[\\p{P}\\$\\+<=>\\^~\\|`]+");
            e.push_back("'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)");
            // Takes only full groups of three ASCII digits: in "12345" it matches "123" and leaves
            // "45" unmatched.
            e.push_back("[0-9][0-9][0-9]");
            break;
        case 5:
        case 7:
        case 12:
        case 19:
        case 31:
        case 40:
            // There is no closing \s+ alternative, so a single newline directly before a letter is
            // matched by nothing here.
            e.push_back("'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)");
            break;
        case 6:
        case 8:
        case 9:
        case 21:
        case 22:
        case 25:
        case 27:
        case 55:
            e.push_back("\\p{N}");
            e.push_back("'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)");
            break;
        case 10:
        case 11:
        case 36:
        case 39:
        case 43:
            // Differs from the expression of case 1 only in the digits, which are matched one at a
            // time.
            e.push_back("(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+");
            break;
        case 15:
        case 23:
        case 24:
            // Inside the brackets "(", "|" and ")" are plain characters, so they are excluded
            // along with whitespace and the listed punctuation. "a, b" gives "a" and " b".
            e.push_back(" ?[^(\\s|.,!?\u2026\u3002\uFF0C\u3001\u0964\u06D4\u060C)]+");
            break;
        case 18:
            e.push_back(" ?[^(\\s|.,!?\u2026\u3002\uFF0C\u3001\u0964\u06D4\u060C)]+");
            e.push_back("\\p{N}");
            break;
        case 20:
            // Each lookahead demands a letter and the class after it rules out one ASCII case, so
            // letters outside ASCII fit both halves. "HelloWorld" gives "Hello" and "World"; "ABC"
            // fails the first alternative, which needs a letter outside A-Z at its end, and is
            // taken by the second.
            e.push_back("[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}])([^a-z]))*((?=[\\p{L}])([^A-Z]))+|[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}])([^a-z]))+((?=[\\p{L}])([^A-Z]))*|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+");
            break;
        case 26:
            e.push_back("<sentinel:[0-9]+>");
            e.push_back("(IMGIMG)((A|B|C|D|E|F|G|H|I){1,4})Z");
            // Four spaces are listed before two, so a run of six gives four and then two.
            e.push_back("([\\t\\n]|    |  )");
            e.push_back("\\p{N}");
            e.push_back("[\\p{P}!-/:-@\\[-`{-~]");
            e.push_back("'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)");
            break;
        case 28:
        case 38:
        case 48:
            e.push_back("\\p{N}{1,3}");
            e.push_back("[\u4E00-\u9FA5\u3040-\u309F\u30A0-\u30FF]+");
            // The first alternative keeps an ASCII punctuation mark with the ASCII letters after
            // it, so ".foo" is one match.
            e.push_back("[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\r\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+| ?[\\p{P}\\p{S}]+[\r\n]*|\\s*[\r\n]+|\\s+(?!\\S)|\\s+");
            break;
        case 29:
        case 41:
        case 54:
            // As in case 20, but combining marks count as letters and a contraction stays
            // attached: "don't" is one match, not "don" and "'t".
            e.push_back("[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}\\p{M}])([^a-z]))*((?=[\\p{L}\\p{M}])([^A-Z]))+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}\\p{M}])([^a-z]))+((?=[\\p{L}\\p{M}])([^A-Z]))*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+");
            break;
        case 30:
            e.push_back("\\p{N}+");
            // Matches no characters, only positions with a multiple of three digits left, so
            // groups count from the right: "1234567" is cut into "1", "234", "567".
            e.push_back("(?=(\\d{3})+(?!\\d))");
            break;
        case 32:
            // \s* also covers newlines, so a run such as "\n\n" is still one match without a + at
            // the end.
            e.push_back("'(?:[sSdDmMtT]|[lL][lL]|[vV][eE]|[rR][eE])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]|\\s+(?!\\S)|\\s+");
            break;
        case 35:
            // Punctuation does not take the newlines after it: "!\n" gives "!" and "\n", where
            // case 10 gives one match.
            e.push_back("(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1}| ?[^\\s\\p{L}\\p{N}\\r\\n]+|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+");
            break;
        case 37:
            e.push_back("\\p{Han}+");
            break;
        case 42:
            // This is no Unicode property, so a general regex engine would refuse it; whatever
            // runs the expression has to know the name.
            e.push_back("\\p{AFMoE_digits}");
            e.push_back("[\u4E00-\u9FFF\u3400-\u4DBF\u8C48-\uFAFF\u3040-\u309F\u30A0-\u30FF\uFF65-\uFF9F\u2F00-\u2FDF\u0E40-\u0E7F\u0E80-\u0EFF\u1780-\u17FF\u1000-\u109F\uAA60-\uAA7F\uA9E0-\uA9FF\uAC00-\uD7AF\u1100-\u11FF]+");
            e.push_back("[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\\r\\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+| ?[\\p{P}\\p{S}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+");
            break;
        case 44:
            e.push_back("[\uAC00-\uD7A3\u3131-\u318E]+|[\uFF01\u2026\u201C\u201D\u2018\u2019\u2014\uFF1A\uFF1B\uFF0C\u3001-\u303F\uFE30-\uFE4F]+|[\u3105-\u312F]+|[\u4E00-\u9FA5\u3040-\u309F\u30A0-\u30FF]+");
            e.push_back("[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+");
            break;
        case 45:
            // Letters may be joined by single spaces, so "hello world" is one match; two spaces in
            // a row end it.
            e.push_back("(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?(?:\\p{L}\\p{M}*(?: \\p{L}\\p{M}*)*)+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]?|\\s*[\\r\\n]|\\s+(?!\\S)|\\s+");
            break;
        case 46:
            e.push_back("(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?[\\p{L}\\p{M}]+|\\p{N}| ?[^\\s\\p{L}\\p{M}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+");
            break;
        case 47:
            // The lookahead wants whole groups of three up to the word boundary, so "1234567"
            // gives "1", "234", "567".
            e.push_back("\\d{1,3}(?=(?:\\d{3})*\\b)");
            e.push_back("[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+");
            break;
        case 49:
            // Whitespace runs are cut into fixed sizes, largest first. Seven spaces before a word
            // give four, then two, and the last one joins the word.
            e.push_back("(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s{512}(?!\\S)|\\s{256}(?!\\S)|\\s{128}(?!\\S)|\\s{64}(?!\\S)|\\s{32}(?!\\S)|\\s{16}(?!\\S)|\\s{8}(?!\\S)|\\s{4}(?!\\S)|\\s{1,2}(?!\\S)|\\s{1}");
            break;
        case 50:
        case 51:
            byte_encode = false;
            // Splits into lines and newline runs with nothing left out: "a\n\nb" gives "a",
            // "\n\n", "b", and spaces stay inside the lines.
            e.push_back("[^\\n]+|[\\n]+");
            break;
        case 52:
            e.push_back("\\p{N}{1,3}");
            e.push_back("(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}+| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+");
            break;
        case 53:
            byte_encode = false;
            // Whitespace is never part of a match; it only separates them.
            e.push_back("\\S+");
            break;
        case 56:
            // Same line split as case 50, but byte_encode stays true.
            e.push_back("[^\\n]+|[\\n]+");
            e.push_back("(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+");
            break;
        // 16, 33 and 34 have no label above and also land here.
        default: // 0, the numbers without a name, and anything newer
            e.push_back("[\\p{P}\\$\\+<=>\\^~\\|]+");
            e.push_back("'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)");
            e.push_back("\\p{N}+");
            e.push_back("[0-9][0-9][0-9]");
            break;
    }
    return e;
}
