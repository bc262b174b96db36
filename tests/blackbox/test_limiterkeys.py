"""Which requests share a rate-limit budget, against the real server behind a trusted proxy
(127.0.0.1): an IPv6 client is counted by its /64, an IPv4-mapped address as the IPv4 address
it carries."""
import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Server  # noqa: E402
from test_ratelimit import Client  # noqa: E402

PATH = "/api/scripts/abcdefgh"  # counted, answered 404


class LimiterKeysTest(unittest.TestCase):
    def setUp(self):
        self.server = Server(env={"TRUSTED_PROXIES": "127.0.0.1"}).start()
        self.addCleanup(self.server.__exit__)
        self.proxy = Client(self.server)
        self.addCleanup(self.proxy.close)

    def send_as(self, address):
        return self.proxy.send("GET", PATH, headers={"X-Forwarded-For": address})[0]

    def test_rotating_addresses_of_one_slash64_share_a_budget(self):
        rng = random.Random(64)
        seen = set()

        def fresh(prefix):
            while True:
                a = prefix + ":".join("%x" % rng.getrandbits(16) for _ in range(4))
                if a not in seen:
                    seen.add(a)
                    return a

        for i in range(60):
            self.assertEqual(self.send_as(fresh("2001:db8:1:2:")), 404, "request %d" % (i + 1))
        for _ in range(3):
            self.assertEqual(self.send_as(fresh("2001:db8:1:2:")), 429)
        # Written differently, the same /64.
        self.assertEqual(self.send_as("2001:DB8:0001:0002:0:0:0:1"), 429)
        # The neighbouring /64s have budgets of their own.
        self.assertEqual(self.send_as(fresh("2001:db8:1:3:")), 404)
        self.assertEqual(self.send_as(fresh("2001:db8:1:1:")), 404)
        # So does the proxy itself.
        self.assertEqual(self.proxy.send("GET", PATH)[0], 404)

    def test_mapped_and_plain_ipv4_share_a_count(self):
        for i in range(60):
            address = "::ffff:198.51.100.7" if i % 2 else "198.51.100.7"
            self.assertEqual(self.send_as(address), 404, "request %d" % (i + 1))
        self.assertEqual(self.send_as("198.51.100.7"), 429)
        self.assertEqual(self.send_as("::FFFF:198.51.100.7"), 429)
        self.assertEqual(self.send_as("::ffff:c633:6407"), 429)  # the same, in hex
        # The neighbouring IPv4 address is another client.
        self.assertEqual(self.send_as("::ffff:198.51.100.8"), 404)
        self.assertEqual(self.send_as("198.51.100.6"), 404)


if __name__ == "__main__":
    unittest.main()
