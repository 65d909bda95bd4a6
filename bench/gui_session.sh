#!/bin/sh
# Runs a command as a desktop session of a screen-reader user would: inside an
# X server and a D-Bus session (the caller provides both, e.g.
# xvfb-run -a dbus-run-session -- bench/gui_session.sh CMD...), with the
# accessibility bus up so the toolkit's AT-SPI bridge is live.
unset NO_AT_BRIDGE
/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
launcher=$!
# The bridge finds the bus through the session bus; give it a moment to appear.
sleep 0.3
"$@"
status=$?
kill "$launcher" 2>/dev/null
wait "$launcher" 2>/dev/null
exit $status
