#!/bin/sh
# Runs a command with CAMHELPER_TEST_PORT set to a loopback port that is free at this moment, so
# that the helper the command starts never meets another test's helper.
CAMHELPER_TEST_PORT=$(/usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])') || exit
export CAMHELPER_TEST_PORT
exec "$@"
