"""The optimiser of one training run, at the shortest runs that a command line can ask for."""

import argparse
import unittest

from firesmoke_tools.train import network, run


class OptimiserTest(unittest.TestCase):
    def test_every_short_run_steps_through_and_no_steps_is_refused(self):
        args = argparse.Namespace(lr=1e-3, backbone_lr_mult=0.3)
        for total in range(1, 7):
            with self.subTest(steps=total):
                model = network.GridNet()
                opt, sched = run.make_optimiser(model, args, total)
                for _ in range(total):
                    opt.step()
                    sched.step()
                self.assertLess(sched.get_last_lr()[0], 1e-3, "the rate should end below its peak")
        with self.assertRaisesRegex(SystemExit, "nothing to train.*gives 0 optimiser steps"):
            run.make_optimiser(network.GridNet(), args, 0)


if __name__ == "__main__":
    unittest.main()
