# Prints, during a ctest run's last step, why each skipped test was skipped:
# ctest itself shows only "(Skipped)". The run's log holds the tests' own
# words, GoogleTest's reason on the line after "FILE:LINE: Skipped"; ctest
# writes it under a temporary name until the run is over, and a run without
# that file prints nothing.
# Usage: awk -v path=BUILD/Testing/Temporary/LastTest.log.tmp -f skip_reasons.awk
BEGIN {
    while ((getline line < path) > 0) {
        if (line ~ /^[0-9]+\/[0-9]+ Test: /) {
            test = substr(line, index(line, " Test: ") + 7)
        } else if (reason) {
            print "Skipped " test ": " line
        }
        reason = line ~ /: Skipped$/
    }
}
