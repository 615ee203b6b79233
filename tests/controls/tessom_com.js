// The certificate control as a bank page's script reaches it, run by
// cscript after checks.js (test_tessom_com_wine). Arguments:
//   case=nokey|keys          the keys the test plugged
//   qev=<n>                  what QEVGetVersion must give
//   ii=<name>                the II key's certificate name
//   iiserial=<s>, v2serial=<s>, v2names=<list>
// A code above 0 reaches a script as success with the out value the method
// left: the script sees the code only where the method also stores it.
var args = namedArguments();

var ctrl = null;
try {
    ctrl = new ActiveXObject("DeleteCertificate.DeleteCertificateCtrl");
    pass("create by ProgID");
} catch (e) {
    fail("create by ProgID", describeError(e));
}

if (ctrl != null) {
    var qev = Number(args.qev);
    check("QEVGetVersion", function () { return ctrl.QEVGetVersion(); }, qev);
    if (args["case"] == "nokey") {
        check("Get2GKeyNum no key", function () { return ctrl.Get2GKeyNum(); }, 0);
        check("IsKeySupportSmAlg no key", function () { return ctrl.IsKeySupportSmAlg(); }, 1);
        // 7 without a write: the script sees the untouched 0.
        check("SetPinDialogStyle key version 3", function () { return ctrl.SetPinDialogStyle(3, 1); }, 0);
        check("SetPinDialogStyle no registrar", function () { return ctrl.SetPinDialogStyle(2, 1); }, 1);
        check("DelCertificate empty name", function () { return ctrl.DelCertificate(""); }, 6);
        check("DelCertificateEx key version 3", function () { return ctrl.DelCertificateEx("x", 3); }, 7);
        check("DelCertificateEx II no key", function () { return ctrl.DelCertificateEx("x", 4); }, 3);
        // 4 and 3 leave the string unset: the script gets an empty one.
        check("GetCertificateDNByKeyVersion 4 no key", function () { return ctrl.GetCertificateDNByKeyVersion(4); }, "");
        check("GetSN no key", function () { return ctrl.GetSN(); }, "");
        check("GetSNEx no key", function () { return ctrl.GetSNEx(); }, "");
        check("GetCertificateDNEx no key", function () { return ctrl.GetCertificateDNEx(); }, "");
        check("GetCertificateDN no key", function () { return ctrl.GetCertificateDN(); }, "");
        check("GetKeyVersion no key", function () { return ctrl.GetKeyVersion(); }, 0);
        check("GetKeyVersionEx no key", function () { return ctrl.GetKeyVersionEx(); }, 0);
    } else if (args["case"] == "keys") {
        var all = args.ii + ";" + args.v2names;
        check("GetCertificateDNEx", function () { return ctrl.GetCertificateDNEx(); }, all);
        check("GetCertificateDN", function () { return ctrl.GetCertificateDN(); }, all);
        check("GetKeyVersion", function () { return ctrl.GetKeyVersion(); }, 6);
        check("GetKeyVersionEx", function () { return ctrl.GetKeyVersionEx(); }, 6);
        check("GetCertificateDNByKeyVersion 4", function () { return ctrl.GetCertificateDNByKeyVersion(4); }, args.ii);
        check("GetCertificateDNByKeyVersion 2", function () { return ctrl.GetCertificateDNByKeyVersion(2); },
              args.v2names);
        check("GetSNEx", function () { return ctrl.GetSNEx(); }, args.iiserial);
        check("GetSN", function () { return ctrl.GetSN(); }, args.v2serial);
        check("Get2GKeyNum", function () { return ctrl.Get2GKeyNum(); }, 1);
        check("IsKeySupportSmAlg", function () { return ctrl.IsKeySupportSmAlg(); }, 0);
        // No match: no PIN dialog, nothing deleted.
        check("DelCertificateEx no match", function () { return ctrl.DelCertificateEx("nobody", 4); }, 5);
        check("GetCertificateDNByKeyVersion 4 after no match",
              function () { return ctrl.GetCertificateDNByKeyVersion(4); }, args.ii);
    } else {
        fail("case", "unknown case " + show(args["case"]));
    }
}
summary();
