#!/usr/bin/env bash
# Fails where an include runs back up: between the folders, which stand in the order agent ->
# logintake -> metrics -> platform (a file may include its own folder's headers and those of the
# folders after it), and inside each folder, where no file may lead back to itself through what it
# includes (a file's .h and .cc count as one; tests, which sit on top of everything, are left out).
#
# Usage: scripts/check_includes.sh [ROOT]; ROOT defaults to the source tree.
# Checks itself first on a table of trees it must and must not report.
set -euo pipefail
cd "$(dirname "$0")/.."

# Prints one line per finding for the tree at the root given, and exits with status 1 if any.
read -r -d '' scan <<'PERL' || true
use strict;
use warnings;
use File::Find;
my $root = shift;
my @order = qw(agent logintake metrics platform);
my %rank;
@rank{@order} = (0 .. $#order);
my $found = 0;
my %edges;  # "folder/unit" -> { "folder/unit" => "file:line" }
my @files;
find({ no_chdir => 1, wanted => sub { push @files, $_ if /\.(cc|h)$/ } }, map { "$root/$_" } grep { -d "$root/$_" } @order);
for my $path (sort @files) {
  (my $file = $path) =~ s{^\Q$root\E/}{};
  my ($folder, $name) = $file =~ m{^([^/]+)/([^/]+)$} or next;
  my $test = $name =~ /(_test\.cc|_test_util\.h|^test_)/;
  (my $unit = $name) =~ s/\.(cc|h)$//;
  open(my $in, '<', $path) or die "$path: $!\n";
  while (my $line = <$in>) {
    next unless $line =~ m{^\s*#\s*include\s+"([^/"]+)/([^"]+)\.h"};
    my ($to, $header) = ($1, $2);
    next unless exists $rank{$to};
    if ($rank{$to} < $rank{$folder}) {
      print "$file:$.: includes $to/$header.h, from a folder above $folder\n";
      $found = 1;
    } elsif ($to eq $folder && !$test && $header ne $unit && $header !~ /(_test_util$|^test_)/) {
      $edges{"$folder/$unit"}{"$folder/$header"} //= "$file:$.";
    }
  }
  close($in);
}
# A cycle inside a folder, found by a walk from each unit; each is said once, from its least unit.
my %said;
for my $start (sort keys %edges) {
  my @stack = ([$start, [sort keys %{ $edges{$start} }]]);
  my %on = ($start => 1);
  while (@stack) {
    my ($unit, $next) = @{ $stack[-1] };
    if (!@$next) { delete $on{$unit}; pop @stack; next; }
    my $to = shift @$next;
    if ($to eq $start) {
      my @cycle = map { $_->[0] } @stack;
      my ($least) = sort @cycle;
      next if $least ne $start || $said{join ' ', @cycle}++;
      print "$edges{$unit}{$to}: includes lead back: ", join(' -> ', @cycle, $start), "\n";
      $found = 1;
      next;
    }
    next if $on{$to} || !$edges{$to};
    $on{$to} = 1;
    push @stack, [$to, [sort keys %{ $edges{$to} }]];
  }
}
exit $found;
PERL

check() { perl -e "$scan" "$1"; }

# The table: a tree as files and what each includes, and whether the check must report it.
self_test() {
  local tmp failed=0
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  run_case() {  # name, want (report|clean), then FILE=INCLUDES... pairs
    local name=$1 want=$2 dir="$tmp/$1"
    shift 2
    for entry in "$@"; do
      local file=${entry%%=*} includes=${entry#*=}
      mkdir -p "$dir/$(dirname "$file")"
      : >"$dir/$file"
      for inc in $includes; do echo "#include \"$inc\"" >>"$dir/$file"; done
    done
    local got=clean
    check "$dir" >/dev/null || got=report
    if [ "$got" != "$want" ]; then
      echo "check_includes self-test: $name: expected $want, got $got" >&2
      failed=1
    fi
  }
  run_case down clean "agent/main.cc=logintake/a.h metrics/b.h platform/c.h" \
    "logintake/a.h=metrics/b.h" "metrics/b.h=platform/c.h" "platform/c.h="
  run_case up report "metrics/b.h=logintake/a.h" "logintake/a.h="
  run_case platform-up report "platform/c.cc=metrics/b.h" "metrics/b.h="
  run_case own-header clean "platform/c.cc=platform/c.h" "platform/c.h="
  run_case chain clean "logintake/a.cc=logintake/a.h logintake/b.h" "logintake/b.h=logintake/c.h" \
    "logintake/c.h="
  run_case two-way report "platform/x.h=platform/y.h" "platform/y.cc=platform/x.h" "platform/y.h="
  run_case three-way report "logintake/a.h=logintake/b.h" "logintake/b.h=logintake/c.h" \
    "logintake/c.cc=logintake/a.h"
  run_case tests-on-top clean "logintake/a_test.cc=logintake/b.h" "logintake/b.h=logintake/a.h" \
    "logintake/a.h=" "logintake/follow_test_util.h=logintake/b.h"
  run_case elsewhere clean "tests/t.cc=agent/main.h" "agent/main.h="
  return $failed
}

self_test || exit 2
root=${1:-.}
check "$root"
