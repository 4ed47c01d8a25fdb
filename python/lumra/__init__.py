"""lumra: GMM-HMM acoustic-model training and forced alignment of speech.

The native core lives in the extension module ``lumra._lumra``; this package
re-exports its public names.
"""

from ._lumra import LumraError, __version__

__all__ = ["LumraError", "__version__"]
