#!/bin/sh
# Debian packages for the training pipeline (not needed to build or test the product).
set -e
apt-get update
apt-get install -y python3-torch python3-opencv python3-scipy python3-pil python3-numpy \
    plasma-workspace-wallpapers opencv-data python3-skimage python-matplotlib-data \
    mate-backgrounds gnome-backgrounds ukui-wallpapers lomiri-wallpapers-16.04 lomiri-wallpapers-20.04 \
    lxqt-themes palapeli-data extremetuxracer-data sway-backgrounds
