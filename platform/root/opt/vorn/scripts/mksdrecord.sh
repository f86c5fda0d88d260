#!/bin/sh
# The board's medium preparation script on the simulated board: the
# stand-in of platform/bin (first on PATH) does the work.
exec mksdrecord "$@"
