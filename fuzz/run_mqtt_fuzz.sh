#!/usr/bin/env bash
# The MQTT parser's fuzz run; kept for the commands people know.
#   fuzz/run_mqtt_fuzz.sh [seconds]        default 60
exec "$(cd "$(dirname "$0")" && pwd)/run_fuzz.sh" mqtt_parser "$@"
