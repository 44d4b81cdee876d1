"""Model files from Python: the writer (cnnwriter) and the U-Net test network (unet)."""
