// The native side of the Safari web extension: each native message is answered
// with ["ok": true]; the extension itself talks to Corvane over the local
// endpoint. Built only for macOS; on Linux handler.cpp holds the same logic.
import Foundation
import SafariServices

class SafariWebExtensionHandler: NSObject, NSExtensionRequestHandling {
    func beginRequest(with context: NSExtensionContext) {
        let item = NSExtensionItem()
        let message: [String: Bool] = ["ok": true]
        let info: [AnyHashable: Any] = [SFExtensionMessageKey: message]
        item.userInfo = info as NSDictionary as? [AnyHashable: Any]
        context.completeRequest(returningItems: [item], completionHandler: nil)
    }
}
