#!/usr/bin/env bash
# Fails on the two forms of co_await that g++ 12 miscompiles (see platform/task.h): a co_await in a
# switch condition, which loops for ever, and a co_await whose operand builds a braced temporary
# (`co_await q.send({...})`, `co_await f(T{...})`), which is destroyed twice. Both compile without a
# word, and clang compiles them correctly, so only a look at the source catches them.
#
# Usage: scripts/check_co_await.sh [FILE...]; without files, every tracked *.cc and *.h file.
# Checks itself first on a table of forms it must and must not report.
set -euo pipefail
cd "$(dirname "$0")/.."

# Prints FILE:LINE: WHAT for every finding in the files named, and exits with status 1 if any.
# Comments and literals are blanked first (newlines kept, so that line numbers hold), and each form
# is matched across line breaks.
read -r -d '' scan <<'PERL' || true
use strict;
use warnings;
local $/;
my $found = 0;
for my $file (@ARGV) {
  open(my $in, '<', $file) or die "$file: $!\n";
  my $code = <$in>;
  close($in);
  $code =~ s{ //[^\n]*
            | /\*.*?\*/
            | (?<![A-Za-z0-9_])(?:u8|u|U|L)?R"([^(\s]*)\(.*?\)\1"
            | "(?:\\.|[^"\\\n])*"
            | (?<![0-9A-Fa-f])'(?:\\.|[^'\\\n])*'
            }{ (my $blank = $&) =~ tr/\n/ /c; $blank }gsex;
  my $report = sub {
    my ($at, $what) = @_;
    my $line = 1 + (substr($code, 0, $at) =~ tr/\n//);
    print "$file:$line: $what\n";
    $found = 1;
  };
  while ($code =~ /\bswitch\s*(\((?:[^()]++|(?1))*\))/g) {
    my ($at, $condition) = ($-[0], $1);
    $report->($at, 'co_await in a switch condition: await into a named variable, then switch on it')
      if $condition =~ /\bco_await\b/;
  }
  # The operand runs to the first ';' or ',' outside brackets, or to a closing bracket it did not
  # open; a '{' before that builds a temporary (or a lambda) inside it.
  while ($code =~ /\bco_await\b/g) {
    my $at = $-[0];
    my $depth = 0;
    for my $i (pos($code) .. length($code) - 1) {
      my $c = substr($code, $i, 1);
      if ($c eq '(' || $c eq '[') {
        $depth++;
      } elsif ($c eq ')' || $c eq ']') {
        last if $depth == 0;
        $depth--;
      } elsif ($c eq '{') {
        $report->($at, 'co_await on a braced temporary: build it as a named variable and move it in');
        last;
      } elsif ($c eq '}' || $c eq ';' || ($c eq ',' && $depth == 0)) {
        last;
      }
    }
  }
}
exit $found;
PERL

# One case per line group: "bad" or "good", then the source, up to a line "--".
self_test() {
  local dir kind source out failed=0
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' RETURN
  local n=0
  while IFS= read -r kind; do
    source=
    while IFS= read -r line && [ "$line" != -- ]; do source+="$line"$'\n'; done
    n=$((n + 1))
    printf '%s' "$source" >"$dir/case$n.cc"
    if out=$(perl -e "$scan" "$dir/case$n.cc"); then
      [ "$kind" = good ] && continue
      echo "check_co_await: self-test: not reported:"$'\n'"$source" >&2
    else
      [ "$kind" = bad ] && [ -n "$out" ] && continue
      echo "check_co_await: self-test: reported: $out"$'\n'"$source" >&2
    fi
    failed=1
  done <<'CASES'
bad
  switch (co_await q.receive()) {}
--
bad
  switch (
      co_await
      q.receive()) {
  }
--
bad
  switch (const int v = co_await q.receive(); v) {}
--
bad
  co_await q.send({1, 2});
--
bad
  co_await f(Item{1});
--
bad
  const bool sent = co_await lines.send(
      Line{
          "text"},
      cancel);
--
bad
  co_await Item{};
--
bad
  co_await loop.run([&] { work(); });
--
good
  const int v = co_await q.receive();
  switch (v) {
    case 1:
      co_await f(std::move(item));
  }
--
good
  Item item{1, 2};
  co_await q.send(std::move(item));
--
good
  // switch (co_await q.receive()) and co_await q.send({1});
  /* co_await f(Item{1}); */
  log("switch (co_await x) co_await f({})");
  const char c = '{';
--
good
  loop.spawn([](Queue<int>& q) -> Task<> { co_await q.send(5); }(queue));
--
good
  if (ready) { co_await f(a, b); }
  for (;;) co_await done.receive();
  co_return Next{Step::kCancelled, {}};
  std::vector<int> v = {1'000, 2};
  my_co_await(Item{});
--
CASES
  return "$failed"
}

self_test || exit 1
if (($#)); then
  files=("$@")
else
  mapfile -d '' files < <(git ls-files -z '*.cc' '*.h')
fi
perl -e "$scan" "${files[@]}"
