#!/usr/bin/env bash
# Fails, naming the file, the line and the call, when a source file under
# src/ outside src/platform/ opens, probes, writes or removes a file by
# itself: every file the program touches goes through the platform layer,
# which never waits on a FIFO, never writes through a link and keeps the
# run's outputs for its commit.
#
# Looked for, in code (comments and the contents of string literals are
# left out): fopen, freopen, fdopen; the file streams (ifstream, ofstream,
# fstream, <fstream>); open(, ::open(, openat, creat; std::remove(path),
# ::remove(, remove("...; unlink, rename and their *at forms; std::filesystem
# and <filesystem>; stat, lstat, access and the other calls that look at,
# make or change a name (mkdir, mkfifo, symlink, truncate, realpath, ...).
# A member call or definition of the program's own (track.remove(d),
# Track::remove, out.open(error), server->open(path)), a declaration
# (bool open(std::string&)) and the algorithm std::remove(first, last,
# value) are not calls of these.
set -u
src=${1:-$(dirname "$0")/../src}

find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z |
  perl -0 -ne '
    BEGIN { $src = shift @ARGV; $found = 0; }
    chomp;
    my $file = $_;
    (my $rel = $file) =~ s{^\Q$src\E/}{};
    next if $rel =~ m{^platform/};
    open(my $in, "<", $file) or do { print "$rel: cannot be read\n"; $found = 1; next };
    local $/;
    my $text = <$in>;
    close $in;
    my @original = split /\n/, $text, -1;

    # Comments become blanks and string and character literals keep only
    # their quotes; line ends stay, so line numbers hold.
    my $code = "";
    my $n = length $text;
    for (my $i = 0; $i < $n;) {
        my $c = substr($text, $i, 1);
        my $two = substr($text, $i, 2);
        if ($two eq "//") {
            my $end = index($text, "\n", $i);
            $end = $n if $end < 0;
            $code .= " " x ($end - $i);
            $i = $end;
        } elsif ($two eq "/*") {
            my $end = index($text, "*/", $i + 2);
            $end = $end < 0 ? $n : $end + 2;
            (my $blank = substr($text, $i, $end - $i)) =~ tr/\n/ /c;
            $code .= $blank;
            $i = $end;
        } elsif ($c eq "\"" && substr($code, -1) eq "R" && substr($text, $i) =~ /^"([^()\\\s]{0,16})\(/) {
            my $close = ")" . $1 . "\"";
            my $end = index($text, $close, $i + 2 + length $1);
            $end = $end < 0 ? $n : $end + length $close;
            (my $inner = substr($text, $i + 1, $end - $i - 2)) =~ tr/\n//cd;
            $code .= "\"" . $inner . "\"";
            $i = $end;
        } elsif ($c eq "\"" || ($c eq "\x27" && substr($code, -1) !~ /[0-9A-Fa-f]/)) {
            my $j = $i + 1;
            while ($j < $n) {
                my $d = substr($text, $j, 1);
                if ($d eq "\\") { $j += 2; next; }
                last if $d eq $c || $d eq "\n";
                $j++;
            }
            $code .= $c . $c;
            $i = $j + 1;
        } else {
            $code .= $c;
            $i++;
        }
    }
    my @lines = split /\n/, $code, -1;

    my $calls = qr/fopen|fopen64|freopen|fdopen|open|open64|openat|openat2|creat|unlink|unlinkat|rename|renameat|renameat2|
                   stat|stat64|lstat|lstat64|fstatat|statx|access|faccessat|euidaccess|mkdir|mkdirat|rmdir|mkfifo|mkfifoat|
                   mknod|link|linkat|symlink|symlinkat|readlink|readlinkat|realpath|truncate|chmod|chown|lchown|utime|
                   utimes|utimensat|opendir|scandir|mkstemp|mkostemp|tmpfile|tmpnam|tempnam|remove/x;
    for my $k (0 .. $#lines) {
        my $line = $lines[$k];
        my @why;
        push @why, "$1" while $line =~ /\b((?:basic_)?(?:[io]?fstream|filebuf))\b/g;
        push @why, "std::filesystem" if $line =~ /\bstd::(?:experimental::)?filesystem\b|<\s*filesystem\s*>/;
        while ($line =~ /\b($calls)\s*\(/g) {
            my ($name, $at, $after) = ($1, $-[0], $+[0]);
            my $before = substr($line, 0, $at);
            my $args = substr($line, $after);
            my $shown_name;
            if ($before =~ /(?:\.|->)\s*$/) {
                # A member call: obj.name( or ptr->name(.
                next;
            } elsif ($before =~ /\b(\w+)\s*::\s*$/) {
                # A member or a function of another namespace, in its
                # definition or a call (Track::remove, platform::rename).
                next if $1 ne "std";
                $shown_name = "std::$name";
            } elsif ($before =~ /::\s*$/) {
                $shown_name = "::$name";
            } else {
                # A declaration or a definition: a type name just before.
                next if $before =~ /\b(\w+)[\s&*]+$/ && $1 !~ /^(?:return|co_return|throw|else|do|case)$/;
                $shown_name = $name;
            }
            if ($name eq "remove") {
                # An unqualified remove is the program\x27s own member unless
                # it is given a file name; std::remove with more than one
                # argument is the algorithm.
                next if $shown_name eq "remove" && $args !~ /^\s*"/;
                if ($shown_name eq "std::remove") {
                    my ($depth, $commas) = (0, 0);
                    for my $ch (split //, $args) {
                        if ($ch eq "(" || $ch eq "[" || $ch eq "{") { $depth++; }
                        elsif ($ch eq ")" || $ch eq "]" || $ch eq "}") { last if $depth == 0; $depth--; }
                        elsif ($ch eq "," && $depth == 0) { $commas++; }
                    }
                    next if $commas > 0;
                }
            }
            push @why, $shown_name;
        }
        next unless @why;
        my %seen;
        my $calls_found = join(", ", grep { !$seen{$_}++ } @why);
        (my $shown = $original[$k]) =~ s/^\s+//;
        print "$rel:" . ($k + 1) . ": $calls_found outside src/platform: $shown\n";
        $found = 1;
    }
    END {
        print "file access: no source outside src/platform opens, probes, writes or removes a file\n" unless $found;
        exit $found;
    }
  ' "$src"
