/*
 * Evaluates a small script line by line. Each line is split into tokens, then the evaluator
 * matches its leading words to a statement, and expressions turn the rest into text or a list.
 * Variables and the handler state carry over from line to line, while the token list lives for one
 * line. The first error stops the evaluation: its message goes to the caller's string and false
 * passes up through the calls. The shell command is only recorded in the request, not run.
 */
#include "platform/tools/AppleScript.h"

#include <cctype>
#include <map>
#include <optional>

namespace platform::tools {
namespace {

struct Token {
    enum Kind { Word, Text, Ampersand } kind;
    std::string text;
};

// Splits one line into words, string literals and "&". A literal takes the
// escapes \" \\ \n \t \r; anything else that is not a word character is a
// syntax error.
bool tokenize(std::string_view line, std::vector<Token>* out, std::string* error) {
    size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '&') {
            out->push_back({Token::Ampersand, "&"});
            ++i;
        } else if (c == '"') {
            std::string text;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                const char d = line[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d != '\\') {
                    text += d;
                    continue;
                }
                // A backslash as the last character leaves the literal unclosed, which is reported
                // below.
                if (i >= line.size()) break;
                const char e = line[i++];
                switch (e) {
                    case 'n':
                        text += '\n';
                        break;
                    case 't':
                        text += '\t';
                        break;
                    case 'r':
                        text += '\r';
                        break;
                    case '"':
                    case '\\':
                        text += e;
                        break;
                    default:
                        *error = "syntax error: Expected “\"” but found unknown token. (-2741)";
                        return false;
                }
            }
            // Lines are split before tokenizing, so a literal cannot span two of them; a line
            // break inside text is written \n.
            if (!closed) {
                *error = "syntax error: Expected “\"” but found end of script. (-2741)";
                return false;
            }
            out->push_back({Token::Text, text});
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            size_t end = i;
            while (end < line.size() &&
                   (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_'))
                ++end;
            out->push_back({Token::Word, std::string(line.substr(i, end - i))});
            i = end;
        } else {
            *error =
                std::string("syntax error: Expected expression but found unknown token “") + c + "”. (-2741)";
            return false;
        }
    }
    return true;
}

// isList decides which field counts: items for the run arguments, text for everything else.
struct Value {
    bool isList = false;
    std::string text;
    std::vector<std::string> items;
};

// A recursive-descent evaluator fed one line at a time. Statements take effect as they are read,
// inside or outside a run handler, until "end run" closes the script; finish() must follow the
// last line to catch a handler left open.
class Evaluator {
public:
    Evaluator(const std::vector<std::string>& argv, std::string* error) : mArgv(argv), mError(error) {}

    bool runLine(const std::vector<Token>& tokens, ShellRequest* request) {
        mTokens = &tokens;
        mAt = 0;
        if (tokens.empty()) return true;
        if (accept({"on", "run"})) {
            if (mInRun || mEnded) return syntax("Expected end of line but found “on”.");
            mInRun = true;
            Value argv;
            argv.isList = true;
            argv.items = mArgv;
            // The name after "on run" is optional; without it the script has no variable for the
            // run arguments.
            if (mAt < tokens.size() && tokens[mAt].kind == Token::Word) mVariables[tokens[mAt++].text] = argv;
            return atEnd();
        }
        if (accept({"end", "run"})) {
            if (!mInRun || mEnded) return syntax("Expected end of line but found “end”.");
            mEnded = true;
            return atEnd();
        }
        if (mEnded) return syntax("Expected end of line but found identifier.");
        if (accept({"set"})) {
            if (mAt >= tokens.size() || tokens[mAt].kind != Token::Word)
                return syntax("Expected variable name.");
            const std::string name = tokens[mAt++].text;
            if (!accept({"to"})) return syntax("Expected “to” but found end of line.");
            Value value;
            if (!expression(&value)) return false;
            // Setting a name again replaces its value; a list is copied whole, so "set a to argv"
            // works.
            mVariables[name] = value;
            return atEnd();
        }
        if (accept({"do", "shell", "script"})) {
            Value command;
            if (!expression(&command)) return false;
            if (command.isList) return execution("Can’t make a list into type text.", -1700);
            ShellRequest made;
            made.command = command.text;
            // The clauses may come in either order, and a repeated prompt replaces the earlier
            // one. An expression ends at the first token after a term that is not "&", which
            // leaves "with" for this loop.
            while (mAt < tokens.size()) {
                if (accept({"with", "administrator", "privileges"})) {
                    made.administrator = true;
                } else if (accept({"with", "prompt"})) {
                    Value prompt;
                    if (!expression(&prompt)) return false;
                    made.prompt = prompt.text;
                } else {
                    return syntax("Expected end of line but found identifier.");
                }
            }
            if (mShell) return syntax("Only one do shell script is understood.");
            mShell = true;
            *request = made;
            return true;
        }
        return syntax("Expected expression but found identifier.");
    }

    bool finish() {
        if (mInRun && !mEnded) return syntax("Expected “end” but found end of script.");
        return true;
    }

private:
    // Moves mAt only when all the words match, so a failed try costs nothing: "with prompt" can
    // still be tried after "with administrator privileges" failed on its second word. Only Word
    // tokens match, so a quoted "set" is text and not a keyword.
    bool accept(std::initializer_list<const char*> words) {
        size_t at = mAt;
        for (const char* word : words) {
            if (at >= mTokens->size() || (*mTokens)[at].kind != Token::Word || (*mTokens)[at].text != word)
                return false;
            ++at;
        }
        mAt = at;
        return true;
    }
    bool atEnd() { return mAt == mTokens->size() || syntax("Expected end of line but found identifier."); }
    bool syntax(const std::string& text) {
        *mError = "syntax error: " + text + " (-2741)";
        return false;
    }
    bool execution(const std::string& text, int code) {
        *mError = "execution error: " + text + " (" + std::to_string(code) + ")";
        return false;
    }

    // Joins terms from left to right into out. A list may stand alone, as in "set a to argv", but
    // not be joined with "&".
    bool expression(Value* out) {
        if (!term(out)) return false;
        while (mAt < mTokens->size() && (*mTokens)[mAt].kind == Token::Ampersand) {
            ++mAt;
            Value next;
            if (!term(&next)) return false;
            if (out->isList || next.isList) return execution("Can’t make a list into type text.", -1700);
            out->text += next.text;
        }
        return true;
    }

    // Reads one operand. Keywords are tried before variables, and "quoted form of" applies to a
    // single term: in "quoted form of a & b" just a is quoted. In "quoted form of item 1 of argv"
    // it calls itself for the item and again for argv, so a first argument of x y comes back as 'x
    // y'.
    bool term(Value* out) {
        if (mAt >= mTokens->size()) return syntax("Expected expression but found end of line.");
        const Token& token = (*mTokens)[mAt];
        if (token.kind == Token::Text) {
            ++mAt;
            *out = Value{false, token.text, {}};
            return true;
        }
        if (token.kind != Token::Word) return syntax("Expected expression but found “&”.");
        if (accept({"quoted", "form", "of"})) {
            Value inner;
            if (!term(&inner)) return false;
            if (inner.isList) return execution("Can’t get quoted form of a list.", -1728);
            *out = Value{false, quotedForm(inner.text), {}};
            return true;
        }
        if (accept({"item"})) {
            if (mAt >= mTokens->size() || (*mTokens)[mAt].kind != Token::Word)
                return syntax("Expected expression.");
            const std::string number = (*mTokens)[mAt++].text;
            // At most six digits keep stoul from overflowing.
            if (number.empty() || number.size() > 6 ||
                number.find_first_not_of("0123456789") != std::string::npos)
                return syntax("Expected a number.");
            if (!accept({"of"})) return syntax("Expected “of”.");
            Value list;
            if (!term(&list)) return false;
            const size_t index = std::stoul(number);
            // Items count from 1: with two arguments, item 2 reads items[1], while 0 and 3 fail.
            if (!list.isList || index == 0 || index > list.items.size())
                return execution("Can’t get item " + number + " of the run arguments.", -1728);
            *out = Value{false, list.items[index - 1], {}};
            return true;
        }
        const auto found = mVariables.find(token.text);
        if (found == mVariables.end())
            return execution("The variable " + token.text + " is not defined.", -2753);
        ++mAt;
        *out = found->second;
        return true;
    }

    const std::vector<std::string>& mArgv;
    std::string* mError;
    // Points at the caller's tokens, so it is valid only during runLine().
    const std::vector<Token>* mTokens = nullptr;
    size_t mAt = 0;
    std::map<std::string, Value> mVariables;
    bool mInRun = false;
    bool mEnded = false;
    bool mShell = false;
};

}  // namespace

// The outer quotes are always there: empty text gives '' and it's gives 'it'\''s'.
std::string quotedForm(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

bool evaluate(std::string_view script, const std::vector<std::string>& argv, ShellRequest* request,
              std::string* error) {
    *request = {};
    Evaluator evaluator(argv, error);
    size_t start = 0;
    // With <=, an empty script or one ending in a line break yields one last empty line, which
    // does nothing; start then becomes size + 1 and ends the loop.
    while (start <= script.size()) {
        size_t end = script.find('\n', start);
        if (end == std::string_view::npos) end = script.size();
        std::vector<Token> tokens;
        if (!tokenize(script.substr(start, end - start), &tokens, error)) return false;
        // A line after the shell command can still fail with the request already filled, so
        // *request counts only when the result is true.
        if (!evaluator.runLine(tokens, request)) return false;
        start = end + 1;
    }
    return evaluator.finish();
}

}  // namespace platform::tools
