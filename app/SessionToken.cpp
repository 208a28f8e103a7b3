#include "SessionToken.h"

namespace {

struct Substitution
{
    char from;
    char to;
};

// The service holds the same table. No replacement character is a later original, and none can occur in the
// service's tokens (URL-safe base64), so the form can be undone exactly.
constexpr Substitution substitutions[5] = { { 'A', '.' }, { 'e', '!' }, { '7', '*' }, { '_', '(' }, { 'k', ')' } };
constexpr char prefix[] = "Kv";
constexpr char suffix[] = "g7";

} // namespace

QString SessionToken::fromServiceToken(const QString &token)
{
    QString form = token;
    for (const Substitution &substitution : substitutions)
        form.replace(QLatin1Char(substitution.from), QLatin1Char(substitution.to));
    return QLatin1String(prefix) + form + QLatin1String(suffix);
}
