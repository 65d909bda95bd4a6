#!/usr/bin/python3
"""The project's fake measurement service (tests/fakes/fake_speedtest.py),
configured like the real service for benchmarks.

The fake keeps tests short: one-second transfers, few threads and the
smallest upload sizes (ratio 1, seven requests of 32 KiB .. 7 MiB, about
9 MB in all). A benchmark of a shaped link needs the sizes the library uses
against the real service, or a fast link would be measured on transfers that
end before TCP has left slow start. This wrapper changes only the handed-out
configuration's upload ratio and request count (the fake has no flags for
them) and passes every other option through to the fake unchanged.

Defaults here are the real service's: 10 s per phase, threadcount 4 (eight
download threads), upload ratio 5 and maxchunkcount 50 (51 requests of
512 KiB, 1 MiB and 7 MiB, about 144 MB), 10 MB per download request (the
library's ten image sizes average about 10 MB).
"""

import argparse
import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "..", "tests", "fakes", "fake_speedtest.py")


def load_fake():
    sys.dont_write_bytecode = True  # no __pycache__ in the tests' tree
    spec = importlib.util.spec_from_file_location("fake_speedtest", FAKE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], add_help=False)
    p.add_argument("--upload-ratio", type=int, default=5)
    p.add_argument("--upload-max-chunks", type=int, default=50)
    ours, rest = p.parse_known_args()
    defaults = {"--test-length": "10", "--threads": "4", "--upload-threads": "2",
                "--download-bytes": "10000000"}
    for flag, value in defaults.items():
        if not any(arg == flag or arg.startswith(flag + "=") for arg in rest):
            rest += [flag, value]

    fake = load_fake()
    original = fake.config_xml

    def config_xml(args):
        xml = original(args).decode()
        xml = xml.replace('ratio="1"', 'ratio="%d"' % ours.upload_ratio, 1)
        xml = xml.replace('maxchunkcount="7"', 'maxchunkcount="%d"' % ours.upload_max_chunks, 1)
        return xml.encode()

    fake.config_xml = config_xml
    fake.main(rest)


if __name__ == "__main__":
    main()
