"""Training of the fire/smoke grid network (torch, torchvision, onnx, OpenCV, scikit-learn).

    targets    the input size, the grid, cell targets of an image and the augmentation
    frames     images and clip frames resized to the input, the frame cache
    network    the network, its input, the loss, one optimiser step
    figures    validation figures and the calibration of the thresholds
    export     ONNX for OpenCV 4.6, its cv2.dnn check, the side-car firesmoke_grid.yml
    synthetic  generated images for the self-test
    options    the command line
    run        one training run, step by step

`python3 -m firesmoke_tools.train --help`; README.md beside this file describes the recipe.
"""
