"""The detector's Python tools: training, evaluation helpers and their shared readers.

Shared readers (standard library only: no torch, NumPy or OpenCV):
    manifest       the labelled clip manifest, read as `firesmoke eval` reads it
    folds          stable splits by a hash of a name: image validation groups, family folds
    image_sets     the labelled image sets, their split and the hand-made label fixes

Commands (`python3 -m firesmoke_tools.NAME --help`, with tools/python on PYTHONPATH):
    holdout        held-out figures for model.yml settings chosen on clips (standard library)
    fold_manifest  the manifest of one fold of clip families (standard library)
    eval_clips     frame-level look at an exported network on the clips (NumPy, OpenCV)
    train          trains and exports the grid network (torch; a subpackage)
"""
